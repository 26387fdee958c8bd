#pragma once

// Bytes as hexadecimal text: two digits per byte, the first byte first, the high digit first.

#include <cstdint>
#include <span>
#include <string>

namespace loomview {

enum class HexDigits { lower, upper };

// Appends the digits of bytes to out.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexDigits digits = HexDigits::lower);

std::string to_hex(std::span<const std::uint8_t> bytes, HexDigits digits = HexDigits::lower);

}  // namespace loomview
