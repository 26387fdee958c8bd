#pragma once

// Device IDs: the 27-character ID of an installation (26 Crockford base-32 symbols of a 128-bit
// number and a check symbol for that number modulo 37) or the nine-digit Remote ID that the
// signaling server assigns. Every ID typed by a user or read from a file, the database or the
// server goes through parse_device_id; a DeviceId always holds the normalised text (no blanks or
// dashes, ASCII letters in upper case).

#include <compare>
#include <string>
#include <string_view>

namespace loomview::store {

inline constexpr std::string_view kDeviceIdLength =
    "Device ID must contain 26 identity characters and a check character";
inline constexpr std::string_view kDeviceIdTooLarge = "Device ID exceeds 128 bits";
inline constexpr std::string_view kDeviceIdInvalidCharacter = "Invalid Device ID character";
inline constexpr std::string_view kDeviceIdChecksum = "Device ID checksum does not match";

class DeviceId {
 public:
  const std::string& text() const noexcept { return text_; }
  bool is_remote_id() const noexcept { return text_.size() == 9; }

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend std::strong_ordering operator<=>(const DeviceId& a, const DeviceId& b) { return a.text_ <=> b.text_; }

 private:
  friend DeviceId parse_device_id(std::string&& text);
  friend DeviceId generate_device_id();
  explicit DeviceId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Throws Error with one of the four messages above; the checks run in the order length, first
// symbol, symbols 2 to 26, check symbol.
DeviceId parse_device_id(std::string_view text);
DeviceId parse_device_id(std::string&& text);
inline DeviceId parse_device_id(const char* text) { return parse_device_id(std::string_view(text)); }

// Groups of three characters for a Remote ID, of five otherwise, joined by "-".
std::string format_device_id(const DeviceId& id);

// A new random 27-character Device ID from the system random generator.
DeviceId generate_device_id();

// The text without U+0020 and U+002D; everything else (tabs, other spaces) is kept.
std::string strip_id_separators(std::string_view text);

// The form used in file names: every "*" becomes "_".
std::string device_id_file_name(const DeviceId& id);

}  // namespace loomview::store
