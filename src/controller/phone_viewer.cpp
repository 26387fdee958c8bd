/*
 * Lays out and draws a phone body around the remote picture, and maps window points back into that
 * picture. Drawing and hit testing both start from phone_geometry, so a click lands on the pixel
 * that was drawn there; a change to the layout has to be made in that one function to keep them in
 * step. Drawing goes from back to front into one pixel buffer: background, body, speaker and home
 * bar, then the picture.
 */
#include "controller/phone_viewer.h"

#include "common/error.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loomview::controller {

// Fits the picture into what the margins leave, keeping its aspect ratio. For a 400 x 800 window
// and a 1080 x 2400 source, unit is 13 and bezel 26, leaving 358 x 730. The aspect 0.45 is below
// 358/730, so height limits: the screen is 328 x 730 at x 36, with box_top 35 and screen_y 38.
std::optional<PhoneGeometry> phone_geometry(std::uint32_t ww, std::uint32_t wh, std::uint32_t sw, std::uint32_t sh) {
  if (ww < kPhoneMinWidth || wh < kPhoneMinHeight || sw == 0 || sh == 0) return std::nullopt;
  PhoneGeometry g;
  g.unit = std::clamp<std::uint32_t>(std::min(ww, wh) / 30, 6, 18);
  g.bezel = 2 * g.unit;
  // The comparison comes before the subtraction because unsigned values would wrap. The body is 14
  // wider and 38 taller than the screen, so the 16 and 44 taken off here leave room for it inside
  // the window.
  const std::uint32_t aw = ww > g.bezel + 16 ? ww - g.bezel - 16 : 0;
  const std::uint32_t ah = wh > g.bezel + 44 ? wh - g.bezel - 44 : 0;
  if (aw == 0 || ah == 0) return std::nullopt;
  const float aspect = static_cast<float>(sw) / static_cast<float>(sh);
  if (aspect > static_cast<float>(aw) / static_cast<float>(ah)) {
    g.screen_width = aw;
    g.screen_height = std::min(static_cast<std::uint32_t>(static_cast<float>(aw) / aspect), ah);
  } else {
    g.screen_height = ah;
    g.screen_width = std::min(static_cast<std::uint32_t>(static_cast<float>(ah) * aspect), aw);
  }
  // A very long or flat source can truncate to a zero side, which later divisions by the screen
  // size could not take.
  if (g.screen_width == 0 || g.screen_height == 0) return std::nullopt;
  g.screen_x = (ww - g.screen_width) / 2;
  g.box_top = (wh - g.screen_height) / 2;
  g.screen_y = g.box_top + 3;
  // A third of the shorter body side keeps opposite corners from overlapping on a tiny screen;
  // larger ones stop at 16.
  g.radius = std::min({(g.screen_width + 14) / 3, (g.screen_height + 38) / 3, std::uint32_t{16}});
  return g;
}

namespace {

// Distance of a coordinate from the band between the two corner centres (0 inside the band).
std::int64_t corner_distance(std::int64_t v, std::int64_t low_centre, std::int64_t high_centre) {
  if (v < low_centre) return low_centre - v;
  // Counting from the far edge of the cell makes both ends symmetric: with radius 16, the first
  // and the last cell of a side are both 16 away.
  if (v + 1 > high_centre) return v + 1 - high_centre;
  return 0;
}

}  // namespace

void render_phone_view(const std::vector<std::uint32_t>& source, std::uint32_t sw, std::uint32_t sh, std::uint32_t ww,
                       std::uint32_t wh, std::vector<std::uint32_t>& buffer) {
  // The products are formed in 64 bits, since two 32-bit sides could wrap. Both checks precede the
  // assign, which is what leaves the buffer untouched on an error.
  if (sw == 0 || sh == 0 || source.size() != std::uint64_t{sw} * sh) throw Error("Invalid phone frame");
  if (std::uint64_t{ww} * wh > kMaxPhoneViewportPixels) throw Error("Invalid phone viewport");
  buffer.assign(std::size_t{ww} * wh, kPhoneBackground);
  const auto geometry = phone_geometry(ww, wh, sw, sh);
  // A window too small for the phone still gets a buffer of the right size, filled with the
  // background.
  if (!geometry) return;
  const auto& g = *geometry;
  const std::int64_t x = g.screen_x;
  const std::int64_t c = g.box_top;
  const std::int64_t pw = g.screen_width;
  const std::int64_t ph = g.screen_height;
  const std::int64_t r = g.radius;
  auto put = [&](std::int64_t col, std::int64_t row, std::uint32_t colour) {
    if (col < 0 || row < 0 || col >= ww || row >= wh) return;
    buffer[static_cast<std::size_t>(row) * ww + static_cast<std::size_t>(col)] = colour;
  };

  const std::int64_t left = x - 7, right = x + pw + 7, top = c - 18, bottom = c + ph + 20;
  const std::int64_t face_left = x - 5, face_right = x + pw + 5, face_top = c - 16, face_bottom = c + ph + 18;
  // The face uses the same corner centres with a radius 2 smaller, so the outline stays 2 pixels
  // thick around the curves too.
  const std::int64_t inner = (r - 2) * (r - 2);
  for (std::int64_t i = top; i < bottom; ++i) {
    const std::int64_t dy = corner_distance(i, top + r, bottom - r);
    for (std::int64_t j = left; j < right; ++j) {
      const std::int64_t dx = corner_distance(j, left + r, right - r);
      const std::int64_t d = dx * dx + dy * dy;
      if (d > r * r) continue;
      const bool in_face = j >= face_left && j < face_right && i >= face_top && i < face_bottom && d <= inner;
      put(j, i, in_face ? kPhoneFace : kPhoneOutline);
    }
  }

  const std::int64_t half = std::min<std::int64_t>(pw, 36) / 2;
  const std::int64_t centre = x + pw / 2;
  for (std::int64_t i = c - 10; i < c - 6; ++i) {
    for (std::int64_t j = centre - half; j < centre + half; ++j) put(j, i, kPhoneSpeaker);
  }
  for (std::int64_t i = c + ph + 10; i < c + ph + 13; ++i) {
    for (std::int64_t j = x + pw / 3; j < x + 2 * pw / 3; ++j) put(j, i, kPhoneHomeBar);
  }

  const std::int64_t y = g.screen_y;
  const auto columns = build_column_map(sw, static_cast<std::uint32_t>(pw));
  for (std::int64_t row = 0; row < ph; ++row) {
    // Nearest-row sampling. For 2400 source rows shown in 730, row 365 reads source row 1200; the
    // result stays below sh because row is below ph.
    const std::uint64_t source_row = static_cast<std::uint64_t>(row) * sh / static_cast<std::uint64_t>(ph);
    const std::uint32_t* in = source.data() + source_row * sw;
    for (std::int64_t s = 0; s < pw; ++s) put(x + s, y + row, in[columns[static_cast<std::size_t>(s)]]);
  }
}

std::optional<NormalisedPoint> window_point_to_phone_screen(float px, float py, std::uint32_t ww, std::uint32_t wh,
                                                            std::uint32_t sw, std::uint32_t sh) {
  const auto g = phone_geometry(ww, wh, sw, sh);
  if (!g) return std::nullopt;
  const float rx = px - static_cast<float>(g->screen_x);
  const float ry = py - static_cast<float>(g->screen_y);
  if (!std::isfinite(rx) || !std::isfinite(ry)) return std::nullopt;
  if (!(rx >= 0 && rx < static_cast<float>(g->screen_width) && ry >= 0 && ry < static_cast<float>(g->screen_height))) {
    return std::nullopt;
  }
  // Dividing by the size less one puts the first pixel at 0 and the last at 1. The lower bound of
  // 1 avoids a division by zero on a one-pixel side.
  return NormalisedPoint{rx / static_cast<float>(std::max<std::uint32_t>(g->screen_width - 1, 1)),
                         ry / static_cast<float>(std::max<std::uint32_t>(g->screen_height - 1, 1))};
}

}  // namespace loomview::controller
