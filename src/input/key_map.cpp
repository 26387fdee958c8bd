#include "input/key_map.h"

#include <array>

namespace loomview::input {
namespace {

enum class Flag : std::uint8_t { none, plain, extended };

struct Entry {
  std::uint8_t code;
  Flag flag;
};

constexpr std::uint32_t kFirstUsage = 0x04;
constexpr std::uint32_t kLastUsage = 0xE7;
constexpr std::size_t kEntries = kLastUsage - kFirstUsage + 1;  // 228

constexpr Entry P(std::uint8_t code) { return {code, Flag::plain}; }
constexpr Entry E(std::uint8_t code) { return {code, Flag::extended}; }
constexpr Entry N{0, Flag::none};

constexpr std::array<Entry, kEntries> build_table() {
  std::array<Entry, kEntries> t{};
  for (auto& e : t) e = N;
  auto set = [&t](std::uint32_t usage, Entry e) { t[usage - kFirstUsage] = e; };
  // Letters a..z.
  constexpr std::array<std::uint8_t, 26> letters{0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  for (std::uint32_t i = 0; i < letters.size(); ++i) set(0x04 + i, P(letters[i]));
  // Digits 1..9 then 0.
  for (std::uint32_t i = 0; i < 10; ++i) set(0x1E + i, P(static_cast<std::uint8_t>(0x02 + i)));
  set(0x28, P(0x1C));  // Enter
  set(0x29, P(0x01));  // Escape
  set(0x2A, P(0x0E));  // Backspace
  set(0x2B, P(0x0F));  // Tab
  set(0x2C, P(0x39));  // Space
  set(0x2D, P(0x0C));  // - _
  set(0x2E, P(0x0D));  // = +
  set(0x2F, P(0x1A));  // [ {
  set(0x30, P(0x1B));  // ] }
  set(0x31, P(0x2B));  // \ |
  // 0x32 (Non-US # ~) shares its code with 0x31 and stays unmapped.
  set(0x33, P(0x27));  // ; :
  set(0x34, P(0x28));  // ' "
  set(0x35, P(0x29));  // ` ~
  set(0x36, P(0x33));  // , <
  set(0x37, P(0x34));  // . >
  set(0x38, P(0x35));  // / ?
  set(0x39, P(0x3A));  // Caps Lock
  for (std::uint32_t i = 0; i < 10; ++i) set(0x3A + i, P(static_cast<std::uint8_t>(0x3B + i)));  // F1..F10
  set(0x44, P(0x57));  // F11
  set(0x45, P(0x58));  // F12
  set(0x46, E(0x37));  // Print Screen: the second half of E0 2A E0 37
  set(0x47, P(0x46));  // Scroll Lock
  // 0x48 Pause is sent as a virtual key.
  set(0x49, E(0x52));  // Insert
  set(0x4A, E(0x47));  // Home
  set(0x4B, E(0x49));  // Page Up
  set(0x4C, E(0x53));  // Delete
  set(0x4D, E(0x4F));  // End
  set(0x4E, E(0x51));  // Page Down
  set(0x4F, E(0x4D));  // Right
  set(0x50, E(0x4B));  // Left
  set(0x51, E(0x50));  // Down
  set(0x52, E(0x48));  // Up
  set(0x53, E(0x45));  // Num Lock, extended so that it never reads as Pause
  set(0x54, E(0x35));  // Keypad /
  set(0x55, P(0x37));  // Keypad *
  set(0x56, P(0x4A));  // Keypad -
  set(0x57, P(0x4E));  // Keypad +
  set(0x58, E(0x1C));  // Keypad Enter
  constexpr std::array<std::uint8_t, 9> keypad{0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  for (std::uint32_t i = 0; i < keypad.size(); ++i) set(0x59 + i, P(keypad[i]));  // Keypad 1..9
  set(0x62, P(0x52));  // Keypad 0
  set(0x63, P(0x53));  // Keypad .
  set(0x64, P(0x56));  // Non-US \ |
  set(0x65, E(0x5D));  // Application
  set(0x68, P(0x64));  // F13
  set(0x69, P(0x65));  // F14
  set(0x6A, P(0x66));  // F15
  set(0xE0, P(0x1D));  // Left Control
  set(0xE1, P(0x2A));  // Left Shift
  set(0xE2, P(0x38));  // Left Alt
  set(0xE3, E(0x5B));  // Left GUI
  set(0xE4, E(0x1D));  // Right Control
  set(0xE5, P(0x36));  // Right Shift
  set(0xE6, E(0x38));  // Right Alt
  set(0xE7, E(0x5C));  // Right GUI
  return t;
}

constexpr std::array<Entry, kEntries> kTable = build_table();

}  // namespace

std::optional<ScanCode> map_key_to_scancode(std::uint32_t usage) {
  if (usage < kFirstUsage || usage > kLastUsage) return std::nullopt;
  const Entry& e = kTable[usage - kFirstUsage];
  if (e.flag == Flag::none) return std::nullopt;
  return ScanCode{e.code, e.flag == Flag::extended};
}

std::optional<std::uint32_t> hid_usage_from_scan_code(std::uint32_t virtual_key, std::uint8_t scan_code,
                                                      bool extended) {
  if (virtual_key == kVirtualKeyPause) return kHidPause;
  if (virtual_key == kVirtualKeyNone) return std::nullopt;
  const Flag wanted = extended ? Flag::extended : Flag::plain;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    if (kTable[i].flag == wanted && kTable[i].code == scan_code) return kFirstUsage + i;
  }
  return std::nullopt;
}

}  // namespace loomview::input
