/*
 * Collects key, wheel and focus input until the session loop takes it, waking the loop through the
 * callback after each record.
 */
#include "controller/keyboard_capture.h"

namespace loomview::controller {

void KeyCaptureState::push(RawKeyRecord record) {
  // With 4096 records queued, the next one leaves two: a release-all and itself.
  if (records_.size() >= kMaxKeyRecords) {
    records_.clear();
    records_.push_back(RawKeyRecord{.release_all = true});
  }
  records_.push_back(record);
  notify();
}

void KeyCaptureState::record_key(std::uint32_t usage, bool down, bool repeat) {
  // A release never carries the repeat flag.
  push(RawKeyRecord{.release_all = false, .down = down, .repeat = down && repeat, .usage = usage});
}

void KeyCaptureState::record_wheel(int horizontal_units, int vertical_units) {
  // Fractions add up: 30 units make 0.25 notch.
  wheel_.horizontal += static_cast<float>(horizontal_units) / kWheelUnitsPerNotch;
  wheel_.vertical += static_cast<float>(vertical_units) / kWheelUnitsPerNotch;
  notify();
}

void KeyCaptureState::record_focus_loss() {
  wheel_ = {};
  push(RawKeyRecord{.release_all = true});
}

std::vector<RawKeyRecord> KeyCaptureState::take_key_records() {
  std::vector<RawKeyRecord> out(records_.begin(), records_.end());
  records_.clear();
  return out;
}

WheelDelta KeyCaptureState::take_wheel_delta() {
  const WheelDelta out = wheel_;
  wheel_ = {};
  return out;
}

}  // namespace loomview::controller
