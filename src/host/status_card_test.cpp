/*
 * Checks the cards by their pixels instead of by the renderer's own functions. Small helpers tell
 * glyph pixels from background, box the painted area and read text back by sampling cells, and the
 * tests compare the results with the layout. Sizes, colours and positions are written as literals
 * here, so a changed constant in the header shows up as a failure. The font is checked on its own
 * first, because reading text back relies on it.
 */
#include "host/status_card.h"

#include "host/card_font.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace loomview::host {
namespace {

// There is no bounds check: x must be within 0 to 959 and y within 0 to 539.
bool is_glyph(const capture::CapturedFrame& f, long x, long y) {
  const auto* p = &f.data[static_cast<std::size_t>((y * 960 + x) * 4)];
  return p[0] == 0xE0 && p[1] == 0xF3 && p[2] == 0xFA && p[3] == 0xFF;
}
bool is_background(const capture::CapturedFrame& f, long x, long y) {
  const auto* p = &f.data[static_cast<std::size_t>((y * 960 + x) * 4)];
  return p[0] == 0x0B && p[1] == 0x20 && p[2] == 0x34 && p[3] == 0xFF;
}

// The start values are inverted, so the first glyph pixel sets all four sides. A card without
// glyph pixels keeps right at -1, which the empty-card test uses.
struct Box {
  long left = 960, top = 540, right = -1, bottom = -1;  // inclusive
};
// The glyph pixels of the card, with a check that every other pixel is background.
Box glyph_box(const capture::CapturedFrame& f) {
  Box b;
  for (long y = 0; y < 540; ++y) {
    for (long x = 0; x < 960; ++x) {
      if (is_glyph(f, x, y)) {
        b.left = std::min(b.left, x);
        b.right = std::max(b.right, x);
        b.top = std::min(b.top, y);
        b.bottom = std::max(b.bottom, y);
      } else {
        EXPECT_TRUE(is_background(f, x, y)) << x << "," << y;
      }
    }
  }
  return b;
}

// Reads a line back from the card, cell by cell, at the layout positions: the line's left edge,
// its top at 145 + 65 * index, cells of 6 * scale pixels. Unknown glyphs read as '?'.
std::string read_line(const capture::CapturedFrame& f, int index, std::size_t length, int scale) {
  // The font turned round: the seven row values of a letter, packed into a string, lead back to
  // the letter. This works only while no two letters look the same.
  std::map<std::string, char> glyphs;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string key;
    for (int r = 0; r < 7; ++r) key += static_cast<char>(*glyph_row(c, r));
    glyphs[key] = c;
  }
  // The line must not be wider than 960 pixels, or x0 turns negative and the samples fall outside
  // the row.
  const long x0 = (960 - 6 * static_cast<long>(length) * scale) / 2;
  const long y0 = 145 + 65 * index;
  std::string out;
  for (std::size_t k = 0; k < length; ++k) {
    std::string key;
    bool any = false;
    for (int r = 0; r < 7; ++r) {
      int row = 0;
      for (int c = 0; c < 5; ++c) {
        const long x = x0 + 6 * scale * static_cast<long>(k) + scale * c;
        const long y = y0 + scale * r;
        // One sample per glyph unit is enough, since the renderer paints whole squares; this is
        // the top left pixel of the square.
        if (is_glyph(f, x, y)) {
          row |= 0x10 >> c;
          any = true;
        }
      }
      key += static_cast<char>(row);
    }
    // A cell without paint reads as a space, so a character that has no glyph comes back as a
    // space too.
    out += !any ? ' ' : (glyphs.count(key) ? glyphs[key] : '?');
  }
  return out;
}

TEST(CardFont, GlyphsMatchTheirRows) {
  // One string per letter from A to Z, with its seven rows from top to bottom in hexadecimal. "0E"
  // is binary 01110, the three middle columns.
  const char* rows[26] = {
      "0E 11 11 1F 11 11 11", "1E 11 11 1E 11 11 1E", "0E 11 10 10 10 11 0E", "1E 11 11 11 11 11 1E",
      "1F 10 10 1E 10 10 1F", "1F 10 10 1E 10 10 10", "0E 11 10 17 11 11 0F", "11 11 11 1F 11 11 11",
      "0E 04 04 04 04 04 0E", "07 02 02 02 12 12 0C", "11 12 14 18 14 12 11", "10 10 10 10 10 10 1F",
      "11 1B 15 15 11 11 11", "11 19 19 15 13 13 11", "0E 11 11 11 11 11 0E", "1E 11 11 1E 10 10 10",
      "0E 11 11 11 15 12 0D", "1E 11 11 1E 14 12 11", "0F 10 10 0E 01 01 1E", "1F 04 04 04 04 04 04",
      "11 11 11 11 11 11 0E", "11 11 11 11 11 0A 04", "11 11 11 15 15 15 0A", "11 11 0A 04 0A 11 11",
      "11 11 0A 04 04 04 04", "1F 01 02 04 08 10 1F",
  };
  // 26 letters with 7 rows each.
  EXPECT_EQ(kCardFont.size(), 182u);
  for (int letter = 0; letter < 26; ++letter) {
    std::istringstream in(rows[letter]);
    for (int r = 0; r < 7; ++r) {
      int value = 0;
      in >> std::hex >> value;
      EXPECT_EQ(glyph_row(static_cast<char>('A' + letter), r), value) << char('A' + letter) << " row " << r;
    }
  }
  EXPECT_FALSE(glyph_row('a', 0).has_value());
  EXPECT_FALSE(glyph_row('1', 0).has_value());
}

// The expected sizes follow from four bytes per pixel: a row has 960 * 4 = 3840 bytes, and 540
// rows make 2,073,600.
TEST(StatusCard, EmptyCardIsPlainNavyWithTheClockTime) {
  FakeClock clock;
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  const auto f = render_status_card({"", "", "", ""}, clock);
  EXPECT_EQ(f.width, 960u);
  EXPECT_EQ(f.height, 540u);
  EXPECT_EQ(f.stride, 3840u);
  ASSERT_EQ(f.data.size(), 2'073'600u);
  EXPECT_EQ(f.timestamp_ms, 1'700'000'000'123u);
  const Box b = glyph_box(f);
  EXPECT_EQ(b.right, -1);
}

TEST(StatusCard, LinesAreScaledToFitAndCentred) {
  struct Case {
    int index;
    std::string text;
    int scale;
  };
  // The lengths sit on both sides of the 940 limit: 52 characters at scale 3 are 936 wide and 53
  // would be 954. At scale 2, 79 characters would be 948, so they drop to 1. 160 characters are
  // 960 wide even at scale 1, over the limit but exactly as wide as the card.
  const Case cases[] = {
      {0, "REMOTE DESKTOP SESSION DISCONNECTED", 4},  // 840 wide, left edge 60
      {0, std::string(39, 'H'), 4},                   // 936: still fits
      {0, std::string(40, 'H'), 3},                   // 960 > 940
      {1, std::string(52, 'H'), 3},
      {1, std::string(53, 'H'), 2},
      {3, std::string(79, 'H'), 1},
      {2, std::string(160, 'H'), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(card_line_scale(static_cast<std::size_t>(c.index), c.text.size()), c.scale) << c.text.size();
    StatusCardLines lines;
    lines[static_cast<std::size_t>(c.index)] = c.text;
    const auto f = render_status_card(lines);
    const Box b = glyph_box(f);
    const long width = 6 * static_cast<long>(c.text.size()) * c.scale;
    const long left = (960 - width) / 2;
    // Both texts start and end with a glyph whose columns 0 and (for the last) 4 are set somewhere;
    // the last cell's spacing column stays empty.
    EXPECT_EQ(b.left, left) << c.text.size();
    // The blank column takes c.scale pixels off the right, and one more goes because the box is
    // inclusive: 60 + 840 - 4 - 1 = 895 for the first row.
    EXPECT_EQ(b.right, left + width - c.scale - 1) << c.text.size();
    EXPECT_EQ(b.top, 145 + 65 * c.index);
    EXPECT_EQ(b.bottom, 145 + 65 * c.index + 7 * c.scale - 1);
    EXPECT_EQ(read_line(f, c.index, c.text.size(), c.scale), c.text);
  }
}

TEST(StatusCard, TooLongLineIsClippedAtTheEdges) {
  const std::string text(1000, 'H');
  const auto f = render_status_card({"", "", "", text});
  ASSERT_EQ(f.data.size(), 2'073'600u);
  const Box b = glyph_box(f);
  EXPECT_EQ(b.left, 0);
  // Cell 579 starts at -2520 + 6 * 579 = 954, so its five glyph columns end at 958.
  EXPECT_EQ(b.right, 958);  // the last cell on the card ends in its empty spacing column
  EXPECT_EQ(b.top, 340);
  EXPECT_EQ(b.bottom, 346);
  // The line is still centred: 6000 pixels wide, starting at -2520, so cell 420 starts at x 0.
  EXPECT_TRUE(is_glyph(f, 0, 340));
  // The top row of H is 0x11, so only columns 0 and 4 of the cell are painted.
  EXPECT_TRUE(is_background(f, 1, 340));
  EXPECT_TRUE(is_glyph(f, 4, 340));
}

TEST(StatusCard, GlyphAAtScaleThree) {
  const auto f = render_status_card({"", "A", "", ""});
  const long x0 = (960 - 18) / 2;  // 471
  const long y0 = 210;
  // These three pixel rows are the top row of the glyph, 0x0E, enlarged three times; columns 1 to
  // 3 therefore cover x 474 to 482.
  for (long y = y0; y < y0 + 3; ++y) {
    for (long x = x0; x < x0 + 15; ++x) {
      const bool inside = x >= x0 + 3 && x < x0 + 12;  // columns 1 to 3
      EXPECT_EQ(is_glyph(f, x, y), inside) << x << "," << y;
    }
  }
}

TEST(StatusCard, OtherCharactersTakeACellAndPaintNothing) {
  const auto f = render_status_card({"A 1a.Z", "", "", ""});
  // The space, digit, small letter and full stop give four blank cells, and Z is still found in
  // the sixth.
  EXPECT_EQ(read_line(f, 0, 6, 4), "A    Z");
}

TEST(StatusCard, EveryFixedCardReadsBackAtTheLayoutPositions) {
  // With the desktop available, both values of host_service are listed with the same text, since
  // the flag must make no difference there.
  const std::pair<capture::CapturedFrame, StatusCardLines> cards[] = {
      {desktop_access_status_texts(false, false),
       {"RECOVERING SCREEN CAPTURE", "THE HOST DISPLAY IS UNAVAILABLE", "WAITING FOR THE DISPLAY",
        "RETRYING AUTOMATICALLY"}},
      {desktop_access_status_texts(false, true),
       {"RECOVERING SCREEN CAPTURE", "THE HOST DISPLAY IS UNAVAILABLE", "WAITING FOR THE DISPLAY",
        "RETRYING AUTOMATICALLY"}},
      {desktop_access_status_texts(true, true),
       {"WINDOWS DESKTOP UNAVAILABLE", "WINDOWS SIGN IN MAY BE REQUIRED", "RECONNECT OR UNLOCK HOST LOCALLY",
        "WAITING FOR DESKTOP ACCESS"}},
      {desktop_access_status_texts(true, false),
       {"WINDOWS DESKTOP UNAVAILABLE", "WINDOWS SIGN IN MAY BE REQUIRED", "UNLOCK HOST AT THE COMPUTER",
        "WAITING FOR DESKTOP ACCESS"}},
      {console_session_status_texts(true),
       {"REMOTE DESKTOP SESSION DISCONNECTED", "THE WINDOWS SESSION HAS NO DISPLAY",
        "MOVING THE SESSION TO THE CONSOLE", "RETRYING AUTOMATICALLY"}},
      {console_session_status_texts(false),
       {"REMOTE DESKTOP SESSION DISCONNECTED", "THE WINDOWS SESSION HAS NO DISPLAY",
        "ENABLE THE ZELVAN HOST SERVICE ON HOST", "OR RECONNECT USING REMOTE DESKTOP"}},
      {minimized_rdp_status_texts(),
       {"REMOTE DESKTOP WINDOW MINIMIZED", "WINDOWS STOPPED DRAWING THIS SESSION",
        "RESTORE THE RDP WINDOW OR USE MENU", "MOVE HOST SESSION TO CONSOLE"}},
  };
  for (const auto& [frame, lines] : cards) {
    for (int i = 0; i < 4; ++i) {
      const std::string& text = lines[static_cast<std::size_t>(i)];
      // Reading at scales 4 and 3 also proves that no fixed line is so long that it had to be
      // shrunk.
      EXPECT_EQ(read_line(frame, i, text.size(), i == 0 ? 4 : 3), text);
    }
    // These cards use the default clock, so the exact time cannot be known here.
    EXPECT_GT(frame.timestamp_ms, 0u);
  }
}

}  // namespace
}  // namespace loomview::host
