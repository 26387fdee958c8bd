/*
 * Turns captured RGBA frames into a 0x00RRGGBB picture and works out how that picture sits in a
 * window. A whole frame is checked and converted first, which gives the picture its size;
 * rectangle updates then write into the same buffer without checks of their own. The aspect-fit
 * rectangle is also the base for mapping a window point back to the picture. Nothing is kept
 * between calls: results are returned or written to the caller's picture or buffer.
 */
#include "controller/viewer_geometry.h"

#include "common/error.h"

#include <algorithm>
#include <cmath>

namespace loomview::controller {
namespace {

// RGBA bytes to 0x00RRGGBB pixels.
void convert_pixels(const std::uint8_t* rgba, std::uint64_t count, std::uint32_t* out) {
  // The fourth byte, alpha, is dropped: 11 22 33 FF becomes 0x112233.
  for (std::uint64_t i = 0; i < count; ++i, rgba += 4) {
    out[i] = (std::uint32_t{rgba[0]} << 16) | (std::uint32_t{rgba[1]} << 8) | std::uint32_t{rgba[2]};
  }
}

}  // namespace

PixelSize validate_remote_frame(const capture::CapturedFrame& frame, RemotePicture& picture) {
  if (frame.width < 1 || frame.width > kMaxRemoteSide || frame.height < 1 || frame.height > kMaxRemoteSide) {
    throw Error("Invalid remote screen dimensions");
  }
  // With both sides at most 16384, count is at most 2^28 and count * 4 at most 2^30, so neither
  // product can overflow.
  const std::uint64_t count = frame.width * frame.height;
  // The length must be exact, so rows with padding are refused and the conversion can run straight
  // through without the stride.
  if (frame.data.size() != count * 4) throw Error("Invalid remote screen frame length");
  picture.pixels.resize(count);
  convert_pixels(frame.data.data(), count, picture.pixels.data());
  picture.width = static_cast<std::uint32_t>(frame.width);
  picture.height = static_cast<std::uint32_t>(frame.height);
  return {picture.width, picture.height};
}

void update_remote_rect(const capture::CapturedFrame& frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height, RemotePicture& picture) {
  // In a picture 5 wide, x = 2 on row 1 is pixel 7, which starts at byte 28 of the frame.
  for (std::uint32_t row = y; row < y + height; ++row) {
    convert_pixels(frame.data.data() + (std::uint64_t{row} * frame.width + x) * 4, width,
                   picture.pixels.data() + std::uint64_t{row} * picture.width + x);
  }
}

PixelSize initial_viewer_size(std::uint32_t remote_width, std::uint32_t remote_height,
                              std::optional<PixelSize> work_area) {
  std::uint32_t aw = kFallbackAvailableWidth;
  std::uint32_t ah = kFallbackAvailableHeight;
  if (work_area) {
    const std::uint32_t w = std::max<std::uint32_t>(work_area->width, 1);
    const std::uint32_t h = std::max<std::uint32_t>(work_area->height, 1);
    // The comparison comes first because the subtraction is unsigned: a width of 50 less 64 would
    // wrap to a huge value.
    aw = w > kWorkAreaMarginX ? w - kWorkAreaMarginX : 1;
    ah = h > kWorkAreaMarginY ? h - kWorkAreaMarginY : 1;
  }
  if (remote_width == 0 || remote_height == 0) return {1, 1};
  double s = std::min(static_cast<double>(aw) / remote_width, static_cast<double>(ah) / remote_height);
  // For 1920 x 1080 in a 1920 x 1040 work area, 1856 x 920 is available; the height gives the
  // smaller scale, 0.852, and the result is 1635 x 920.
  s = std::min(s, 1.0);
  const auto w = static_cast<std::uint32_t>(std::floor(s * remote_width));
  const auto h = static_cast<std::uint32_t>(std::floor(s * remote_height));
  return {std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
}

FitRect aspect_fit_rect(std::uint32_t ww, std::uint32_t wh, std::uint32_t sw, std::uint32_t sh) {
  FitRect r;
  if (ww == 0 || wh == 0 || sw == 0 || sh == 0) return r;
  const float aspect = static_cast<float>(sw) / static_cast<float>(sh);
  const float window_aspect = static_cast<float>(ww) / static_cast<float>(wh);
  if (aspect > window_aspect) {
    r.width = ww;
    // The limit guards against the float division rounding up past the window.
    r.height = std::min(static_cast<std::uint32_t>(static_cast<float>(ww) / aspect), wh);
  } else {
    r.height = wh;
    r.width = std::min(static_cast<std::uint32_t>(aspect * static_cast<float>(wh)), ww);
  }
  r.x = ww > r.width ? (ww - r.width) / 2 : 0;
  r.y = wh > r.height ? (wh - r.height) / 2 : 0;
  return r;
}

std::vector<std::uint32_t> build_column_map(std::uint32_t sw, std::uint32_t dw) {
  std::vector<std::uint32_t> map(dw);
  // Leaves a map of zeros; going on would wrap sw - 1.
  if (sw == 0) return map;
  for (std::uint64_t x = 0; x < dw; ++x) {
    map[x] = static_cast<std::uint32_t>(std::min<std::uint64_t>(x * sw / dw, sw - 1));
  }
  return map;
}

void resample_nearest(const std::vector<std::uint32_t>& source, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                      std::uint32_t dh, std::vector<std::uint32_t>& destination) {
  // Sized and blackened before the checks, so bad input still gives a full buffer. The source must
  // be another vector, or this would wipe it.
  destination.assign(std::size_t{dw} * dh, 0);
  if (sw == 0 || sh == 0 || source.size() < std::size_t{sw} * sh || dw == 0 || dh == 0) return;
  const auto columns = build_column_map(sw, dw);
  for (std::uint64_t y = 0; y < dh; ++y) {
    const std::uint64_t sy = std::min<std::uint64_t>(sh * y / dh, sh - 1);
    const std::uint32_t* row = source.data() + sy * sw;
    std::uint32_t* out = destination.data() + y * dw;
    for (std::uint32_t x = 0; x < dw; ++x) out[x] = row[columns[x]];
  }
}

std::optional<NormalisedPoint> window_point_to_remote(float px, float py, std::uint32_t ww, std::uint32_t wh,
                                                      std::uint32_t sw, std::uint32_t sh) {
  if (ww == 0 || wh == 0 || sw == 0 || sh == 0) return std::nullopt;
  if (!std::isfinite(px) || !std::isfinite(py)) return std::nullopt;
  const FitRect r = aspect_fit_rect(ww, wh, sw, sh);
  const float rx = px - static_cast<float>(r.x);
  const float ry = py - static_cast<float>(r.y);
  // An empty rectangle fails here too, so r.width - 1 and r.height - 1 below can't wrap.
  if (!(rx >= 0 && rx < static_cast<float>(r.width) && ry >= 0 && ry < static_cast<float>(r.height))) {
    return std::nullopt;
  }
  // Dividing by the size less one puts the last pixel at exactly 1: in a rectangle 888 wide, 887 /
  // 887.
  return NormalisedPoint{rx / static_cast<float>(std::max<std::uint32_t>(r.width - 1, 1)),
                         ry / static_cast<float>(std::max<std::uint32_t>(r.height - 1, 1))};
}

std::optional<NormalisedPoint> window_point_to_stretched(float px, float py, std::uint32_t ww, std::uint32_t wh) {
  if (ww == 0 || wh == 0) return std::nullopt;
  if (!std::isfinite(px) || !std::isfinite(py)) return std::nullopt;
  if (!(px >= 0 && px < static_cast<float>(ww) && py >= 0 && py < static_cast<float>(wh))) return std::nullopt;
  return NormalisedPoint{px / static_cast<float>(std::max<std::uint32_t>(ww - 1, 1)),
                         py / static_cast<float>(std::max<std::uint32_t>(wh - 1, 1))};
}

}  // namespace loomview::controller
