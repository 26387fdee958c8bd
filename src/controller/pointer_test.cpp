/*
 * Drives the mouse tracker through sequences of sampled states and compares the resulting events
 * as text. The calls within a test build on each other through the tracker, so their order is part
 * of each case.
 */
#include "controller/pointer_input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace loomview::controller {
namespace {

constexpr MouseButtons kLeft{true, false, false};
constexpr MouseButtons kNone{};

// Writes events in the order they were produced, so a comparison also checks ordering. It also
// checks that each event carries a zero timestamp.
std::string describe(const std::vector<proto::InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    EXPECT_EQ(e.timestamp(), 0u);
    if (e.has_mouse_move()) {
      out += fmt::format("move {} {};", e.mouse_move().x(), e.mouse_move().y());
    } else if (e.has_mouse_button()) {
      const auto& b = e.mouse_button();
      out += fmt::format("button {} {} {} {};", b.button(), b.state(), b.x(), b.y());
    } else if (e.has_mouse_scroll()) {
      const auto& s = e.mouse_scroll();
      out += fmt::format("scroll {} {} {};", s.delta_x(), s.delta_y(), s.precise());
    }
  }
  return out;
}

TEST(Pointer, PressOutsideThePictureIsNotReportedUntilReleasedInside) {
  auto t = new_mouse_tracker(false);
  EXPECT_EQ(describe(mouse_events_from_state(t, std::nullopt, kLeft, std::nullopt)), "");
  // The button is still down from outside, so entering the picture reports the move alone.
  EXPECT_EQ(describe(mouse_events_from_state(t, NormalisedPoint{0.5f, 0.5f}, kLeft, std::nullopt)), "move 0.5 0.5;");
  // Nothing is sent for this release, as no press was reported, but it arms the button for the
  // next call.
  EXPECT_EQ(describe(mouse_events_from_state(t, NormalisedPoint{0.5f, 0.5f}, kNone, std::nullopt)), "");
  EXPECT_EQ(describe(mouse_events_from_state(t, NormalisedPoint{0.25f, 0.5f}, kLeft, std::nullopt)),
            "move 0.25 0.5;button 0 1 0.25 0.5;");
}

TEST(Pointer, LeavingWithAButtonHeldReleasesItAtTheLastPositionInside) {
  auto t = new_mouse_tracker(false);
  // This first pass with no buttons down arms all three; without it the press below would not be
  // reported.
  mouse_events_from_state(t, NormalisedPoint{0.5f, 0.5f}, kNone, std::nullopt);
  EXPECT_EQ(describe(mouse_events_from_state(t, NormalisedPoint{0.9f, 0.5f}, kLeft, std::nullopt)),
            "move 0.9 0.5;button 0 1 0.9 0.5;");
  // The left button is still physically held, yet it is released because the position is gone. The
  // wheel movement of the same pass is discarded.
  EXPECT_EQ(describe(mouse_events_from_state(t, std::nullopt, kLeft, WheelDelta{0, 5})), "button 0 0 0.9 0.5;");
  EXPECT_FALSE(t.position);
  // Nothing more until the pointer is back; the right and middle buttons are reported too.
  EXPECT_EQ(describe(mouse_events_from_state(t, std::nullopt, {false, true, true}, std::nullopt)), "");
  // The right button is up on the return and becomes armed, while the middle one is still held and
  // does not.
  EXPECT_EQ(describe(mouse_events_from_state(t, NormalisedPoint{0, 1}, {false, false, true}, std::nullopt)),
            "move 0 1;");
  // Hence the right press is reported here and the held middle button stays silent.
  EXPECT_EQ(describe(mouse_events_from_state(t, NormalisedPoint{0, 1}, {false, true, true}, std::nullopt)),
            "button 1 1 0 1;");
}

TEST(Pointer, WheelStepsWithAndWithoutPreciseScrolling) {
  auto precise = new_mouse_tracker(true);
  auto coarse = new_mouse_tracker(false);
  const NormalisedPoint p{0.5f, 0.5f};
  std::string precise_events;
  std::string coarse_events;
  // A quarter notch is 0.25 x 120 = 30 units with precise scrolling, so each pass reports. Without
  // it the quarters add up to one whole step on the fourth and eighth passes. The move appears
  // once, since the position does not change.
  for (int i = 0; i < 8; ++i) {
    precise_events += describe(mouse_events_from_state(precise, p, kNone, WheelDelta{0, 0.25f}));
    coarse_events += describe(mouse_events_from_state(coarse, p, kNone, WheelDelta{0, 0.25f}));
  }
  EXPECT_EQ(precise_events,
            "move 0.5 0.5;scroll 0 30 true;scroll 0 30 true;scroll 0 30 true;scroll 0 30 true;"
            "scroll 0 30 true;scroll 0 30 true;scroll 0 30 true;scroll 0 30 true;");
  EXPECT_EQ(coarse_events, "move 0.5 0.5;scroll 0 1 false;scroll 0 1 false;");
  // Out-of-range and non-finite amounts.
  EXPECT_EQ(describe(mouse_events_from_state(coarse, p, kNone, WheelDelta{-5000, std::nanf("")})),
            "scroll -1000 0 false;");
  // The limit applies before the unit: 1000 x 120 = 120000.
  EXPECT_EQ(describe(mouse_events_from_state(precise, p, kNone, WheelDelta{0, 1e9f})), "scroll 0 120000 true;");
}

}  // namespace
}  // namespace loomview::controller
