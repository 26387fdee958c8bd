/*
 * Splits each byte into two table lookups, high half first, so 0x2F gives '2' then 'f'; the
 * string-returning form appends to an empty string.
 */
#include "common/hex.h"

namespace loomview {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexDigits digits) {
  const char* table = digits == HexDigits::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += table[b >> 4];
    out += table[b & 0x0F];
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexDigits digits) {
  std::string out;
  append_hex(out, bytes, digits);
  return out;
}

}  // namespace loomview
