#pragma once

// Linux evdev key numbers (what an X server with evdev key codes reports as key code minus 8) to
// USB HID Keyboard/Keypad usages.

#include <cstdint>
#include <optional>

namespace loomview::controller {

inline constexpr std::uint32_t kXKeycodeOffset = 8;

std::optional<std::uint32_t> hid_usage_from_evdev(std::uint32_t evdev_code);

// An X key code (as Qt reports it in nativeScanCode on X11).
std::optional<std::uint32_t> hid_usage_from_x_keycode(std::uint32_t keycode);

}  // namespace loomview::controller
