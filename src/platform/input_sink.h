#pragma once

// Where injected keyboard and mouse input goes. The records keep the layout and flag values of the
// Windows input records (mouse: dx, dy, mouseData, flags; keyboard: virtual key, scan code, flags),
// so the mapping above this layer is the same on every system; each sink translates them for its
// own display server.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace loomview::platform {

// Mouse flags.
inline constexpr std::uint32_t kMouseEventMove = 0x0001;
inline constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventHWheel = 0x1000;
inline constexpr std::uint32_t kMouseEventAbsolute = 0x8000;

// Keyboard flags.
inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;

// Absolute positions run from 0 to this value across the primary display.
inline constexpr std::int32_t kAbsoluteMax = 65535;
// mouseData of one wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;

inline constexpr std::uint16_t kVkPause = 0x13;

enum class InputRecordType : std::uint32_t { mouse = 0, keyboard = 1 };

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // signed wheel units for the wheel flags
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;

  bool operator==(const MouseRecord&) const = default;
};

struct KeyboardRecord {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;

  bool operator==(const KeyboardRecord&) const = default;
};

struct InputRecord {
  InputRecordType type = InputRecordType::mouse;
  MouseRecord mouse;        // when type is mouse
  KeyboardRecord keyboard;  // when type is keyboard

  static InputRecord make_mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    InputRecord r;
    r.type = InputRecordType::mouse;
    r.mouse = MouseRecord{dx, dy, data, flags};
    return r;
  }
  static InputRecord make_keyboard(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.type = InputRecordType::keyboard;
    r.keyboard = KeyboardRecord{vk, scan, flags};
    return r;
  }
  bool operator==(const InputRecord&) const = default;
};

// What a send did: how many records were delivered, and when fewer than given, the system's error.
struct InputSendResult {
  std::size_t sent = 0;
  std::int64_t error_code = 0;
  std::string error_text;
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Delivers the records in order. Never throws.
  virtual InputSendResult send(std::span<const InputRecord> records) = 0;
};

// The sink of the machine's display server (XTest on DISPLAY, opened on first use).
std::unique_ptr<InputSink> make_input_sink();

}  // namespace loomview::platform
