#include "platform/screen_grabber.h"

#include <cstring>

namespace loomview::platform {

void bgrx_to_rgba(const std::uint8_t* src, std::uint64_t src_stride, std::uint64_t width, std::uint64_t height,
                  std::uint8_t* dst) {
  const std::uint64_t row_bytes = width * 4;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src + y * src_stride;
    std::uint8_t* d = dst + y * row_bytes;
    // Word-wise so that the compiler vectorises it; byte order independent of the host.
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint8_t px[4];
      std::memcpy(px, s + x * 4, 4);
      const std::uint8_t out[4] = {px[2], px[1], px[0], 255};
      std::memcpy(d + x * 4, out, 4);
    }
  }
}

}  // namespace loomview::platform
