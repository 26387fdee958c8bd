#pragma once

// Pointer input: a tracker that turns the sampled position, buttons and wheel of each pass into
// move, button and scroll events for whatever changed since the pass before.

#include "controller/keyboard_capture.h"
#include "controller/viewer_geometry.h"
#include "proto/session_message.h"

#include <array>
#include <optional>
#include <vector>

namespace loomview::controller {

inline constexpr float kMaxScrollNotches = 1000.0f;
inline constexpr float kPreciseScrollUnit = 120.0f;

struct MouseButtons {
  bool left = false;
  bool right = false;
  bool middle = false;
};

struct MouseTracker {
  struct Button {
    bool sent = false;   // the state last reported
    bool armed = false;  // seen released over the picture, so a press may be reported
  };
  std::optional<NormalisedPoint> position;
  std::array<Button, 3> buttons{};  // left, right, middle
  float remainder_x = 0;
  float remainder_y = 0;
  bool precise = false;
};

MouseTracker new_mouse_tracker(bool precise);

std::vector<proto::InputEvent> mouse_events_from_state(MouseTracker& tracker, std::optional<NormalisedPoint> position,
                                                       MouseButtons buttons, std::optional<WheelDelta> wheel);

}  // namespace loomview::controller
