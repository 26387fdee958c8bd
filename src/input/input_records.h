#pragma once

// The input records that one controller event becomes, in the order they are sent. Each record is
// sent by itself; a failed record ends the event.

#include "input/input_error.h"
#include "platform/input_sink.h"
#include "proto/session_message.h"

#include <cstdint>
#include <vector>

namespace loomview::input {

inline constexpr std::int32_t kCodeTypeHidUsage = 1;
inline constexpr std::int32_t kStatePressed = 1;
inline constexpr std::uint32_t kMaxVirtualKey = 65535;

// A fraction of the display (clamped to 0..1, not-a-number as 0) in absolute units 0..65,535.
std::int32_t absolute_position(float fraction);

// Wheel units of a scroll delta: as sent when precise, else one notch (120) per step, saturating.
std::int32_t wheel_units(std::int32_t delta, bool precise);

// The records of one event; empty for an event without content or a scroll of 0 in both
// directions. Throws Error (InputErrorKind::invalid_event) for a key that cannot be sent.
std::vector<platform::InputRecord> input_records(const proto::InputEvent& event);

}  // namespace loomview::input
