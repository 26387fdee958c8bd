#include "common/random.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

namespace loomview {
namespace {

TEST(Random, FillsEveryByteAndDrawsDifferentBytesEachTime) {
  // 64 bytes that stayed zero, or two draws alike, would mean the generator was not used.
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  fill_random(a, "no random bytes");
  fill_random(b, "no random bytes");
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
  fill_random({}, "no random bytes");  // nothing asked, nothing drawn
}

TEST(Random, TextUsesOnlyTheAlphabetAndReachesAllOfIt) {
  EXPECT_EQ(random_text("abc", 0, "x"), "");
  EXPECT_EQ(random_text("z", 5, "x"), "zzzzz");
  // 62 characters: 8 byte values above 247 are dropped rather than folded onto the first ones.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string text = random_text(alphabet, 6200, "x");
  ASSERT_EQ(text.size(), 6200u);
  std::map<char, int> seen;
  for (char c : text) ++seen[c];
  EXPECT_EQ(seen.size(), alphabet.size());
  for (const auto& [c, n] : seen) EXPECT_NE(alphabet.find(c), std::string_view::npos) << c;
  EXPECT_THROW(random_text("", 1, "x"), Error);
}

}  // namespace
}  // namespace loomview
