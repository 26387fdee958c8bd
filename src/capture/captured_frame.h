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

// A width x height picture with every byte set to fill, its row length and no capture time yet.
inline CapturedFrame rgba_frame(std::uint64_t width, std::uint64_t height, std::uint8_t fill = 0) {
  CapturedFrame frame;
  frame.data.assign(width * height * 4, fill);
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  return frame;
}

}  // namespace loomview::capture
