#pragma once

// What the viewer window records of keyboard, wheel and focus between two passes of the session
// loop. The window's event filter writes it, the loop drains it; both run on the window's thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace loomview::controller {

inline constexpr std::size_t kMaxKeyRecords = 4096;
inline constexpr float kWheelUnitsPerNotch = 120.0f;

struct RawKeyRecord {
  bool release_all = false;  // release every held key; the other fields are ignored
  bool down = false;
  bool repeat = false;  // a key-down from auto-repeat
  std::uint32_t usage = 0;
  bool operator==(const RawKeyRecord&) const = default;
};

struct WheelDelta {
  float horizontal = 0;  // notches
  float vertical = 0;
};

class KeyCaptureState {
 public:
  // A key message of a key with a HID usage.
  void record_key(std::uint32_t usage, bool down, bool repeat);
  // Wheel movement in wheel units (120 a notch).
  void record_wheel(int horizontal_units, int vertical_units);
  // Focus loss: the wheel sums go and every key is to be released.
  void record_focus_loss();
  // A pointer move or button message. The loop samples the pointer itself; this only tells it.
  void record_pointer_event() { notify(); }
  // Runs after each record: the window loop's wait ends on it.
  void set_on_record(std::function<void()> on_record) { on_record_ = std::move(on_record); }

  std::vector<RawKeyRecord> take_key_records();
  WheelDelta take_wheel_delta();
  std::size_t queued() const { return records_.size(); }

 private:
  // A full queue is emptied and replaced by a release-all record, so no held key is forgotten.
  void push(RawKeyRecord record);
  void notify() {
    if (on_record_) on_record_();
  }

  std::deque<RawKeyRecord> records_;
  WheelDelta wheel_;
  std::function<void()> on_record_;
};

using KeyCapturePtr = std::shared_ptr<KeyCaptureState>;

}  // namespace loomview::controller
