#pragma once

// USB HID Keyboard/Keypad usages and PS/2 scan codes (set 1), both ways.

#include <cstdint>
#include <optional>

namespace loomview::input {

inline constexpr std::uint32_t kHidPause = 72;
inline constexpr std::uint32_t kHidLeftControl = 224;
inline constexpr std::uint32_t kHidRightGui = 231;
inline constexpr std::uint32_t kVirtualKeyPause = 0x13;
inline constexpr std::uint32_t kVirtualKeyNone = 0xFF;

struct ScanCode {
  std::uint8_t code = 0;
  bool extended = false;  // sent with the E0 prefix
  bool operator==(const ScanCode&) const = default;
};

// The scan code of a HID usage; nothing for usages without one (among them Pause, which goes out as
// a virtual key).
std::optional<ScanCode> map_key_to_scancode(std::uint32_t usage);

// The HID usage of a key message: its virtual-key code, scan code and extended flag.
std::optional<std::uint32_t> hid_usage_from_scan_code(std::uint32_t virtual_key, std::uint8_t scan_code,
                                                      bool extended);

}  // namespace loomview::input
