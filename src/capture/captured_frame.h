#pragma once

#include <cstdint>
#include <vector>

namespace loomview::capture {

// One RGBA picture: rows top to bottom with no gap, 4 bytes per pixel (red, green, blue, alpha 255).
struct CapturedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t stride = 0;        // always width * 4
  std::uint64_t timestamp_ms = 0;  // Unix milliseconds; 0 before the epoch
};

}  // namespace loomview::capture
