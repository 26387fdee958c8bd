#pragma once

// The built-in 5 x 7 bitmap font of the status cards: capital letters A to Z only.

#include <array>
#include <cstdint>
#include <optional>

namespace loomview::host {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphCount = 26;

// Seven runs of 26 bytes: the top rows of A..Z, then the second rows, and so on. In a row value
// bit 4 is the leftmost pixel and bit 0 the rightmost.
extern const std::array<std::uint8_t, kGlyphHeight * kGlyphCount> kCardFont;

// Row r (0 = top) of the glyph of c; nothing for characters without a glyph.
std::optional<std::uint8_t> glyph_row(char c, int r);

}  // namespace loomview::host
