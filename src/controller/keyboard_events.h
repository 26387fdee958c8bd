#pragma once

// Turns the recorded key messages into KeyEvents against the set of keys the remote side holds, and
// builds the fixed key combinations of the menu commands.

#include "controller/keyboard_capture.h"
#include "proto/session_message.h"

#include <cstdint>
#include <set>
#include <vector>

namespace loomview::controller {

namespace hid {
inline constexpr std::uint32_t kR = 21;
inline constexpr std::uint32_t kEscape = 41;
inline constexpr std::uint32_t kTab = 43;
inline constexpr std::uint32_t kCapsLock = 57;
inline constexpr std::uint32_t kF8 = 65;
inline constexpr std::uint32_t kF11 = 68;
inline constexpr std::uint32_t kPrintScreen = 70;
inline constexpr std::uint32_t kScrollLock = 71;
inline constexpr std::uint32_t kPause = 72;
inline constexpr std::uint32_t kNumLock = 83;
inline constexpr std::uint32_t kLeftControl = 224;
inline constexpr std::uint32_t kLeftShift = 225;
inline constexpr std::uint32_t kLeftAlt = 226;
inline constexpr std::uint32_t kLeftGui = 227;
inline constexpr std::uint32_t kRightControl = 228;
inline constexpr std::uint32_t kRightShift = 229;
inline constexpr std::uint32_t kRightAlt = 230;
inline constexpr std::uint32_t kRightGui = 231;
}  // namespace hid

inline constexpr std::int32_t kKeyPressed = 1;
inline constexpr std::int32_t kKeyReleased = 0;
inline constexpr std::int32_t kCodeTypeHidUsage = 1;

// The keys this viewer has reported held and not yet released.
using PressedKeys = std::set<std::uint32_t>;

bool is_modifier(std::uint32_t usage);

proto::InputEvent make_key_event(const PressedKeys& keys, std::uint32_t usage, std::int32_t state);

std::vector<proto::InputEvent> translate_key_records(PressedKeys& keys, bool keyboard_active,
                                                     const std::vector<RawKeyRecord>& records);

// Non-modifiers first, then modifiers, each ascending; the set ends empty.
std::vector<proto::InputEvent> release_all_keys(PressedKeys& keys);

// Releases everything held, presses the usages in order, releases them in reverse.
std::vector<proto::InputEvent> send_key_combination(PressedKeys& keys, const std::vector<std::uint32_t>& usages);

// The keys the viewer keeps for itself: F11 always, Esc while full screen. Removes them from the
// batch and says whether they ask for a full-screen toggle.
bool take_local_keys(std::vector<RawKeyRecord>& records, bool fullscreen);

}  // namespace loomview::controller
