/*
 * Translates one controller event into the platform records that express it, and builds the errors
 * of the injection code. input_records picks the translation by the kind of event: positions are
 * scaled and clamped, scroll deltas become wheel units, and keys go through key_record, which
 * chooses between a virtual key and a scan code. Nothing is sent here and no state is kept, so
 * equal events give equal records.
 */
#include "input/input_records.h"

#include "input/key_map.h"

#include <cmath>
#include <limits>
#include <string>

namespace loomview::input {

using platform::InputRecord;

Error send_input_failed(std::string_view system_error) {
  return Error(InputErrorKind::send_input_failed, "Windows SendInput failed: " + std::string(system_error));
}
Error platform_failure(std::string_view text) {
  return Error(InputErrorKind::platform_failure, "Platform injection error: " + std::string(text));
}
Error accessibility_denied() {
  return Error(InputErrorKind::accessibility_denied,
               "Permission denied (Accessibility permissions required for input injection)");
}
Error invalid_event(std::string_view text) {
  return Error(InputErrorKind::invalid_event, "Invalid event: " + std::string(text));
}

std::int32_t absolute_position(float fraction) {
  // Not-a-number needs its own test: it compares false with everything, so it would slip past both
  // limits and reach the integer conversion, which is undefined for it.
  if (std::isnan(fraction) || fraction < 0.0F) return 0;
  if (fraction > 1.0F) fraction = 1.0F;
  return static_cast<std::int32_t>(static_cast<double>(fraction) * static_cast<double>(platform::kAbsoluteMax));
}

std::int32_t wheel_units(std::int32_t delta, bool precise) {
  if (precise) return delta;
  // Multiplied in 64 bits so that the limits can be checked afterwards: 20,000,000 * 120 =
  // 2,400,000,000 exceeds the 32-bit maximum of 2,147,483,647 and becomes that maximum.
  const std::int64_t units = static_cast<std::int64_t>(delta) * platform::kWheelDelta;
  if (units > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (units < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(units);
}

namespace {

// Also part of every button record, so that the pointer is placed and the button changed in one
// record.
constexpr std::uint32_t kMoveAbsolute = platform::kMouseEventMove | platform::kMouseEventAbsolute;

std::uint32_t button_flag(std::int32_t button, bool pressed) {
  switch (button) {
    case 1: return pressed ? platform::kMouseEventRightDown : platform::kMouseEventRightUp;
    case 2:
    case 3:
    case 4: return pressed ? platform::kMouseEventMiddleDown : platform::kMouseEventMiddleUp;
    default: return pressed ? platform::kMouseEventLeftDown : platform::kMouseEventLeftUp;
  }
}

InputRecord key_record(const proto::KeyEvent& key) {
  const bool pressed = key.state() == kStatePressed;
  const std::uint32_t up = pressed ? 0 : platform::kKeyEventKeyUp;
  if (key.code_type() != kCodeTypeHidUsage) {
    // Checked before the cast to 16 bits, which would turn 70,000 into 4,464, a different key.
    if (key.key_code() > kMaxVirtualKey) throw invalid_event("Invalid native key");
    return InputRecord::make_keyboard(static_cast<std::uint16_t>(key.key_code()), 0, up);
  }
  // Has to come before the table lookup, which has no entry for Pause and would end in the error
  // below.
  if (key.key_code() == kHidPause) return InputRecord::make_keyboard(platform::kVkPause, 0, up);
  const auto scan = map_key_to_scancode(key.key_code());
  if (!scan) throw invalid_event("Unsupported HID key: " + std::to_string(key.key_code()));
  // Releasing Up combines scan code 0x0008, key up 0x0002 and extended 0x0001 into 0x000B.
  std::uint32_t flags = platform::kKeyEventScanCode | up;
  if (scan->extended) flags |= platform::kKeyEventExtendedKey;
  return InputRecord::make_keyboard(0, scan->code, flags);
}

}  // namespace

std::vector<InputRecord> input_records(const proto::InputEvent& event) {
  std::vector<InputRecord> out;
  switch (event.event_case()) {
    case proto::InputEvent::kMouseMove: {
      const auto& m = event.mouse_move();
      out.push_back(InputRecord::make_mouse(absolute_position(m.x()), absolute_position(m.y()), 0, kMoveAbsolute));
      break;
    }
    case proto::InputEvent::kMouseButton: {
      const auto& b = event.mouse_button();
      out.push_back(InputRecord::make_mouse(absolute_position(b.x()), absolute_position(b.y()), 0,
                                            kMoveAbsolute | button_flag(b.button(), b.state() == kStatePressed)));
      break;
    }
    case proto::InputEvent::kMouseScroll: {
      const auto& s = event.mouse_scroll();
      // Vertical goes before horizontal, and a zero delta adds no record: an imprecise scroll of x
      // -2, y 3 gives 360 on the wheel, then -240 on the horizontal wheel.
      if (s.delta_y() != 0) {
        out.push_back(InputRecord::make_mouse(0, 0, wheel_units(s.delta_y(), s.precise()), platform::kMouseEventWheel));
      }
      if (s.delta_x() != 0) {
        out.push_back(
            InputRecord::make_mouse(0, 0, wheel_units(s.delta_x(), s.precise()), platform::kMouseEventHWheel));
      }
      break;
    }
    case proto::InputEvent::kKey: out.push_back(key_record(event.key())); break;
    case proto::InputEvent::EVENT_NOT_SET: break;
  }
  return out;
}

}  // namespace loomview::input
