#include "common/random.h"

#include "common/error.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

namespace loomview {

void fill_random(std::span<std::uint8_t> out, std::string_view failure) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw Error(std::string(failure));
    out = out.subspan(n);
  }
}

std::string random_text(std::string_view alphabet, std::size_t count, std::string_view failure) {
  if (alphabet.empty() || alphabet.size() > 256) throw Error("Random text needs 1 to 256 characters to draw from");
  // Bytes at or above the largest multiple of the alphabet's size are dropped: they would favour
  // the first characters.
  const std::size_t limit = 256 - 256 % alphabet.size();
  std::string text;
  text.reserve(count);
  std::array<std::uint8_t, 16> bytes{};
  while (text.size() < count) {
    fill_random(bytes, failure);
    for (std::uint8_t b : bytes) {
      if (b < limit && text.size() < count) text += alphabet[b % alphabet.size()];
    }
  }
  return text;
}

}  // namespace loomview
