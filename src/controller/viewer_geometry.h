#pragma once

// What lies between a decoded remote frame and the window: the picture buffer, the window's first
// size, the aspect-fit rectangle, stretching and the mapping of window points back to the remote
// picture. Pixels are 0x00RRGGBB, rows top first.

#include "capture/captured_frame.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace loomview::controller {

inline constexpr std::uint32_t kMaxRemoteSide = 16384;
inline constexpr std::uint32_t kWorkAreaMarginX = 64;
inline constexpr std::uint32_t kWorkAreaMarginY = 120;
inline constexpr std::uint32_t kFallbackAvailableWidth = 1216;
inline constexpr std::uint32_t kFallbackAvailableHeight = 680;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct FitRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FitRect&) const = default;
};

struct NormalisedPoint {
  float x = 0;
  float y = 0;
  bool operator==(const NormalisedPoint&) const = default;
};

// The last accepted remote picture.
struct RemotePicture {
  std::vector<std::uint32_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Checks the frame's sides (1..16384) and length, then converts it into the picture. Throws
// Error("Invalid remote screen dimensions") or Error("Invalid remote screen frame length") and
// leaves the picture untouched.
PixelSize validate_remote_frame(const capture::CapturedFrame& frame, RemotePicture& picture);

// Converts one rectangle of the frame into a picture of the frame's size (one that
// validate_remote_frame filled), so that a packet that changed a few blocks costs those blocks
// and not the whole picture. The rectangle must lie inside the frame.
void update_remote_rect(const capture::CapturedFrame& frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height, RemotePicture& picture);

// The client size of a new window: the remote size scaled down (never up) into the work area less
// the margins; without a work area 1216 x 680 is available.
PixelSize initial_viewer_size(std::uint32_t remote_width, std::uint32_t remote_height,
                              std::optional<PixelSize> work_area);

// The rectangle of the client area that the picture fills with its aspect ratio kept.
FitRect aspect_fit_rect(std::uint32_t client_width, std::uint32_t client_height, std::uint32_t remote_width,
                        std::uint32_t remote_height);

// One source column per destination column.
std::vector<std::uint32_t> build_column_map(std::uint32_t source_width, std::uint32_t destination_width);

// Nearest-neighbour scaling into a destination of dw x dh pixels (black when the source is empty or short).
void resample_nearest(const std::vector<std::uint32_t>& source, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                      std::uint32_t dh, std::vector<std::uint32_t>& destination);

// Window point (client pixels) to 0..1 on the remote picture, none outside the picture.
std::optional<NormalisedPoint> window_point_to_remote(float px, float py, std::uint32_t ww, std::uint32_t wh,
                                                      std::uint32_t sw, std::uint32_t sh);
std::optional<NormalisedPoint> window_point_to_stretched(float px, float py, std::uint32_t ww, std::uint32_t wh);

}  // namespace loomview::controller
