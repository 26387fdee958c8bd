#pragma once

// Status cards: a picture of fixed size with up to four centred lines of capital letters, sent in
// place of a desktop that cannot be captured.

#include "capture/captured_frame.h"
#include "common/clock.h"

#include <array>
#include <cstdint>
#include <string>

namespace loomview::host {

inline constexpr std::uint64_t kCardWidth = 960;
inline constexpr std::uint64_t kCardHeight = 540;
inline constexpr int kCardMaxLineWidth = 940;
inline constexpr int kCardFirstLineTop = 145;
inline constexpr int kCardLineSpacing = 65;
inline constexpr int kCardTitleScale = 4;
inline constexpr int kCardLineScale = 3;
inline constexpr int kCardCellUnits = 6;  // 5 glyph columns and one of space

inline constexpr std::array<std::uint8_t, 4> kCardBackground{0x0B, 0x20, 0x34, 0xFF};
inline constexpr std::array<std::uint8_t, 4> kCardGlyph{0xE0, 0xF3, 0xFA, 0xFF};

// Four lines, the first is the title; each byte is one character cell, and empty lines stay empty.
using StatusCardLines = std::array<std::string, 4>;

// The scale a line of this many characters is drawn at.
int card_line_scale(std::size_t index, std::size_t length);

// A new card frame with the capture time from the clock. A line too long for the card even at
// scale 1 is centred all the same and cut at the card's edges.
capture::CapturedFrame render_status_card(const StatusCardLines& lines, const Clock& clock = system_clock());

StatusCardLines desktop_access_status_lines(bool desktop_unavailable, bool host_service);
StatusCardLines console_session_status_lines(bool host_service);
StatusCardLines minimized_rdp_status_lines();

// The card frames of the three situations.
capture::CapturedFrame desktop_access_status_texts(bool desktop_unavailable, bool host_service);
capture::CapturedFrame console_session_status_texts(bool host_service);
capture::CapturedFrame minimized_rdp_status_texts();

}  // namespace loomview::host
