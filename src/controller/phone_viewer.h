#pragma once

// The phone mock-up that fills the window when the remote device is a phone: a dark background, a
// rounded body with an outline, a speaker slot, a home bar and the remote picture in the screen.

#include "controller/viewer_geometry.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace loomview::controller {

inline constexpr std::uint32_t kPhoneBackground = 0x152337;
inline constexpr std::uint32_t kPhoneOutline = 0x738298;
inline constexpr std::uint32_t kPhoneFace = 0x090E15;
inline constexpr std::uint32_t kPhoneSpeaker = 0x364356;
inline constexpr std::uint32_t kPhoneHomeBar = 0x626F80;
inline constexpr std::uint32_t kPhoneMinWidth = 48;
inline constexpr std::uint32_t kPhoneMinHeight = 80;
inline constexpr std::uint64_t kMaxPhoneViewportPixels = 33'554'432;

struct PhoneGeometry {
  std::uint32_t unit = 0;    // k
  std::uint32_t bezel = 0;   // m
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
  std::uint32_t screen_x = 0;
  std::uint32_t box_top = 0;   // c
  std::uint32_t screen_y = 0;  // c + 3
  std::uint32_t radius = 0;
};

// None when the client area is below 48 x 80 or the fitted screen has a zero side.
std::optional<PhoneGeometry> phone_geometry(std::uint32_t ww, std::uint32_t wh, std::uint32_t sw, std::uint32_t sh);

// Fills buffer with ww x wh pixels. Throws Error("Invalid phone frame") or
// Error("Invalid phone viewport") and leaves the buffer as it was.
void render_phone_view(const std::vector<std::uint32_t>& source, std::uint32_t sw, std::uint32_t sh, std::uint32_t ww,
                       std::uint32_t wh, std::vector<std::uint32_t>& buffer);

std::optional<NormalisedPoint> window_point_to_phone_screen(float px, float py, std::uint32_t ww, std::uint32_t wh,
                                                            std::uint32_t sw, std::uint32_t sh);

}  // namespace loomview::controller
