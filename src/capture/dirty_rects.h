#pragma once

// Changed areas between two pictures on a grid of square blocks: each maximal run of changed
// blocks in one block row is one rectangle.

#include <cstdint>
#include <span>
#include <vector>

namespace loomview::capture {

struct DirtyRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

inline constexpr std::uint64_t kDefaultBlockSize = 32;

// previous and current are RGBA pictures of width x height (4 bytes per pixel, no row gap). An
// empty previous picture, or pictures of different lengths, give the whole frame. block_size must
// be at least 1.
std::vector<DirtyRect> compute_dirty_rects(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                                           std::uint64_t width, std::uint64_t height, std::uint64_t block_size);

// The same into a caller's vectors, reused between frames: out gets the rectangles, scratch keeps
// the per-block marks.
void compute_dirty_rects(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                         std::uint64_t width, std::uint64_t height, std::uint64_t block_size,
                         std::vector<DirtyRect>& out, std::vector<std::uint8_t>& scratch);

// Offset of the first byte where a and b differ, or n when they are equal.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace loomview::capture
