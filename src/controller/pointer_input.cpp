/*
 * Compares each sampled mouse state with what the tracker last reported and returns the difference
 * as events. Within one call the order is move, then buttons, then scroll, so a press arrives
 * after the move to its place. A missing position means the pointer is not over the picture: held
 * buttons are released and the tracker starts afresh.
 */
#include "controller/pointer_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loomview::controller {

MouseTracker new_mouse_tracker(bool precise) {
  MouseTracker t;
  t.precise = precise;
  return t;
}

namespace {

proto::InputEvent move_event(NormalisedPoint p) {
  proto::InputEvent e;
  e.set_timestamp(0);
  e.mutable_mouse_move()->set_x(p.x);
  e.mutable_mouse_move()->set_y(p.y);
  return e;
}

proto::InputEvent button_event(int button, bool pressed, NormalisedPoint p) {
  proto::InputEvent e;
  e.set_timestamp(0);
  auto* b = e.mutable_mouse_button();
  b->set_button(button);
  b->set_state(pressed ? 1 : 0);
  b->set_x(p.x);
  b->set_y(p.y);
  return e;
}

// Adds the axis's movement to its remainder and takes out the whole units.
std::int32_t take_whole(float notches, float unit, float& remainder) {
  // A non-finite amount counts as no movement, because one NaN added to the remainder would stay
  // there for good.
  const float value = std::isfinite(notches) ? std::clamp(notches, -kMaxScrollNotches, kMaxScrollNotches) * unit : 0.0f;
  remainder += value;
  // Truncation goes towards zero and the rest keeps its sign. Four steps of 0.25 give 0, 0, 0 and
  // then 1.
  const float whole = std::trunc(remainder);
  remainder -= whole;
  // As a float the integer maximum rounds up to 2147483648, which does not fit, so equality must
  // take this branch as well.
  if (whole >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (whole <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(whole);
}

}  // namespace

std::vector<proto::InputEvent> mouse_events_from_state(MouseTracker& tracker, std::optional<NormalisedPoint> position,
                                                       MouseButtons buttons, std::optional<WheelDelta> wheel) {
  std::vector<proto::InputEvent> out;
  if (position && (!tracker.position || tracker.position->x != position->x || tracker.position->y != position->y)) {
    out.push_back(move_event(*position));
  }
  if (position) tracker.position = position;

  // When the pointer has left, button releases are placed at the last position inside. The
  // tracker's position must therefore survive until after the button loop.
  const NormalisedPoint current = position ? *position : tracker.position.value_or(NormalisedPoint{0, 0});
  const std::array<bool, 3> pressed{buttons.left, buttons.right, buttons.middle};
  for (int i = 0; i < 3; ++i) {
    auto& b = tracker.buttons[static_cast<std::size_t>(i)];
    bool counted = false;
    if (position) {
      // A button arms once it is seen up over the picture. One pressed elsewhere and dragged in
      // stays unreported until it is let go and pressed again.
      if (!pressed[static_cast<std::size_t>(i)]) b.armed = true;
      counted = pressed[static_cast<std::size_t>(i)] && b.armed;
    } else {
      b.armed = false;
    }
    if (counted != b.sent) {
      out.push_back(button_event(i, counted, current));
      b.sent = counted;
    }
  }

  // Partial wheel steps are dropped with the position, and any wheel movement passed in this call
  // is ignored.
  if (!position) {
    tracker.position.reset();
    tracker.remainder_x = 0;
    tracker.remainder_y = 0;
    return out;
  }
  if (wheel) {
    const float unit = tracker.precise ? kPreciseScrollUnit : 1.0f;
    const std::int32_t dx = take_whole(wheel->horizontal, unit, tracker.remainder_x);
    const std::int32_t dy = take_whole(wheel->vertical, unit, tracker.remainder_y);
    if (dx != 0 || dy != 0) {
      proto::InputEvent e;
      e.set_timestamp(0);
      auto* s = e.mutable_mouse_scroll();
      s->set_delta_x(dx);
      s->set_delta_y(dy);
      s->set_precise(tracker.precise);
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace loomview::controller
