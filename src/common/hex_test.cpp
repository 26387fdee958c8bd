/*
 * Checks the hex text of bytes against fixed strings in both letter cases, then parses the text of
 * all 256 byte values back to numbers.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace loomview {
namespace {

TEST(Hex, DigitsOfBytesInOrderInEitherCase) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string lower;
    std::string upper;
  };
  // 0x0f and 0xf0 tell the two digits apart: a dropped leading zero or swapped halves would fail
  // here.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x0f}, "0f", "0F"},
      {{0xf0}, "f0", "F0"},
      {{0xff}, "ff", "FF"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef", "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(c.bytes), c.lower);
    EXPECT_EQ(to_hex(c.bytes, HexDigits::upper), c.upper);
  }
}

TEST(Hex, EveryByteValueRoundTripsAndAppendKeepsWhatIsThere) {
  std::array<std::uint8_t, 256> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = to_hex(all);
  ASSERT_EQ(text.size(), 512u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(std::stoul(text.substr(i * 2, 2), nullptr, 16), i) << i;
  }
  // The string starts non-empty, so an append that overwrote it would lose the '%'.
  std::string out = "%";
  append_hex(out, std::array<std::uint8_t, 1>{0x2f}, HexDigits::upper);
  EXPECT_EQ(out, "%2F");
}

}  // namespace
}  // namespace loomview
