/*
 * Draws short messages into RGBA frames that can be streamed like a captured screen. A line
 * function picks four strings for a situation, render_status_card scales and centres each of them,
 * and fill_square paints one block per set font bit, cut to the card. Nothing is kept between
 * calls: each one builds and returns its own frame.
 */
#include "host/status_card.h"

#include "host/card_font.h"

#include <algorithm>

namespace loomview::host {
namespace {

// Signed copies of the card size, so that comparing them with negative positions does not turn
// those into huge unsigned numbers.
constexpr int kWidth = static_cast<int>(kCardWidth);
constexpr int kHeight = static_cast<int>(kCardHeight);

// Paints the part of the square that lies on the card.
void fill_square(std::vector<std::uint8_t>& pixels, long long left, long long top, int size) {
  // A square at left -2 with size 4 paints x 0 and 1; one at left 960 gets an empty range, so
  // nothing is written outside the buffer.
  const long long x_begin = std::max<long long>(left, 0);
  const long long x_end = std::min<long long>(left + size, kWidth);
  const long long y_begin = std::max<long long>(top, 0);
  const long long y_end = std::min<long long>(top + size, kHeight);
  for (long long y = y_begin; y < y_end; ++y) {
    for (long long x = x_begin; x < x_end; ++x) {
      std::copy(kCardGlyph.begin(), kCardGlyph.end(), pixels.begin() + (y * kWidth + x) * 4);
    }
  }
}

}  // namespace

// Lowers the scale until the line fits or reaches 1. For index 1 and 53 characters, 6 * 53 * 3 =
// 954 exceeds 940, so the scale drops to 2 and the line is 636 wide.
int card_line_scale(std::size_t index, std::size_t length) {
  int scale = index == 0 ? kCardTitleScale : kCardLineScale;
  while (static_cast<unsigned long long>(kCardCellUnits) * length * static_cast<unsigned long long>(scale) >
             static_cast<unsigned long long>(kCardMaxLineWidth) &&
         scale > 1) {
    --scale;
  }
  return scale;
}

capture::CapturedFrame render_status_card(const StatusCardLines& lines, const Clock& clock) {
  capture::CapturedFrame frame = capture::rgba_frame(kCardWidth, kCardHeight);
  for (std::size_t i = 0; i < frame.data.size(); i += 4) {
    std::copy(kCardBackground.begin(), kCardBackground.end(), frame.data.begin() + static_cast<long>(i));
  }
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    if (line.empty()) continue;
    const int s = card_line_scale(index, line.size());
    // Signed, so that a line wider than the card starts left of it instead of wrapping around.
    const long long width = static_cast<long long>(kCardCellUnits) * static_cast<long long>(line.size()) * s;
    // 35 title characters at scale 4 are 840 wide and start at x 60. The width includes the blank
    // column of the last cell.
    const long long x0 = (kWidth - width) / 2;
    const long long y0 = kCardFirstLineTop + kCardLineSpacing * static_cast<long long>(index);
    for (std::size_t k = 0; k < line.size(); ++k) {
      const long long cell_left = x0 + static_cast<long long>(kCardCellUnits) * s * static_cast<long long>(k);
      // Later cells lie further right, so the line is done. Cells left of the card have no such
      // exit; fill_square clips them away.
      if (cell_left >= kWidth) break;
      for (int r = 0; r < kGlyphHeight; ++r) {
        const auto row = glyph_row(line[k], r);
        // A character without a glyph leaves its cell blank, and the next one keeps its place.
        if (!row) break;
        for (int c = 0; c < kGlyphWidth; ++c) {
          // Bit 0x10 is the leftmost of the five columns: a row of 0x11 paints columns 0 and 4.
          if (*row & (0x10 >> c)) fill_square(frame.data, cell_left + s * c, y0 + s * r, s);
        }
      }
    }
  }
  frame.timestamp_ms = clock.unix_millis();
  return frame;
}

// host_service changes only the third line, and only when the desktop is unavailable. Wording must
// stay in capital letters and spaces, as the font has no other glyphs.
StatusCardLines desktop_access_status_lines(bool desktop_unavailable, bool host_service) {
  if (!desktop_unavailable) {
    return {"RECOVERING SCREEN CAPTURE", "THE HOST DISPLAY IS UNAVAILABLE", "WAITING FOR THE DISPLAY",
            "RETRYING AUTOMATICALLY"};
  }
  return {"WINDOWS DESKTOP UNAVAILABLE", "WINDOWS SIGN IN MAY BE REQUIRED",
          host_service ? "RECONNECT OR UNLOCK HOST LOCALLY" : "UNLOCK HOST AT THE COMPUTER",
          "WAITING FOR DESKTOP ACCESS"};
}

StatusCardLines console_session_status_lines(bool host_service) {
  if (host_service) {
    return {"REMOTE DESKTOP SESSION DISCONNECTED", "THE WINDOWS SESSION HAS NO DISPLAY",
            "MOVING THE SESSION TO THE CONSOLE", "RETRYING AUTOMATICALLY"};
  }
  return {"REMOTE DESKTOP SESSION DISCONNECTED", "THE WINDOWS SESSION HAS NO DISPLAY",
          "ENABLE THE ZELVAN HOST SERVICE ON HOST", "OR RECONNECT USING REMOTE DESKTOP"};
}

StatusCardLines minimized_rdp_status_lines() {
  return {"REMOTE DESKTOP WINDOW MINIMIZED", "WINDOWS STOPPED DRAWING THIS SESSION",
          "RESTORE THE RDP WINDOW OR USE MENU", "MOVE HOST SESSION TO CONSOLE"};
}

capture::CapturedFrame desktop_access_status_texts(bool desktop_unavailable, bool host_service) {
  return render_status_card(desktop_access_status_lines(desktop_unavailable, host_service));
}

capture::CapturedFrame console_session_status_texts(bool host_service) {
  return render_status_card(console_session_status_lines(host_service));
}

capture::CapturedFrame minimized_rdp_status_texts() { return render_status_card(minimized_rdp_status_lines()); }

}  // namespace loomview::host
