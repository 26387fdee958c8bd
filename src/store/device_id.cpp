/*
 * Turns text into device IDs and back, and makes new ones. Parsing strips separators and raises
 * the case first, then tells the two forms apart by length alone. Parsing and generating share
 * check_symbol and the data alphabet, so the two must stay in step for a generated ID to parse
 * again.
 */
#include "store/device_id.h"

#include "common/error.h"
#include "common/random.h"

#include <array>
#include <cstdint>

namespace loomview::store {
namespace {

constexpr std::string_view kDataAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Starts with the 32 data symbols in the same order and adds five, because a remainder modulo 37
// runs from 0 to 36.
constexpr std::string_view kCheckAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ*~$=U";

// Value of a data symbol, or -1.
int data_value(char c) {
  const auto at = kDataAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Check symbol of 26 data symbols (already known to be valid).
char check_symbol(std::string_view symbols) {
  // Reducing at each step keeps the value small, at most 36 * 32 + 31 = 1183, so the 128-bit
  // number is never built. For 24 zeros and then "14" it goes 1, then 1 * 32 + 4 = 36, which gives
  // "U".
  unsigned remainder = 0;
  for (char c : symbols) remainder = (remainder * 32 + static_cast<unsigned>(data_value(c))) % 37;
  return kCheckAlphabet[remainder];
}

}  // namespace

std::string strip_id_separators(std::string_view text) {
  // Both separators are ASCII, and no byte of a multi-byte UTF-8 sequence is below 0x80, so
  // dropping the bytes drops exactly those scalar values.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '-') out += c;
  }
  return out;
}

// The temporary string selects the rvalue overload, which does the work; passing the view itself
// would call this function again.
DeviceId parse_device_id(std::string_view text) { return parse_device_id(std::string(text)); }

DeviceId parse_device_id(std::string&& text) {
  std::string id = strip_id_separators(text);
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Nine characters can only be a Remote ID, so a letter or a leading zero gets the length
  // message, not the character one.
  if (id.size() == 9) {
    for (char c : id) {
      if (c < '0' || c > '9') throw Error(std::string(kDeviceIdLength));
    }
    if (id[0] == '0') throw Error(std::string(kDeviceIdLength));
    return DeviceId(std::move(id));
  }
  if (id.size() != 27) throw Error(std::string(kDeviceIdLength));
  const int first = data_value(id[0]);
  if (first < 0) throw Error(std::string(kDeviceIdInvalidCharacter));
  // 26 symbols of 5 bits hold 130 bits, two more than the number has, so the first symbol may use
  // only its low three.
  if (first > 7) throw Error(std::string(kDeviceIdTooLarge));
  for (std::size_t i = 1; i < 26; ++i) {
    if (data_value(id[i]) < 0) throw Error(std::string(kDeviceIdInvalidCharacter));
  }
  if (id[26] != check_symbol(std::string_view(id).substr(0, 26))) throw Error(std::string(kDeviceIdChecksum));
  return DeviceId(std::move(id));
}

std::string format_device_id(const DeviceId& id) {
  const std::string& t = id.text();
  const std::size_t group = t.size() == 9 ? 3 : 5;
  std::string out;
  for (std::size_t i = 0; i < t.size(); i += group) {
    if (i > 0) out += '-';
    out += t.substr(i, group);
  }
  return out;
}

DeviceId generate_device_id() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes, "The system random generator failed");
  // 128 bits, first byte most significant, as 26 digits: the top 3 bits, then groups of 5.
  const auto bit = [&](std::size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1u; };
  std::string id;
  std::size_t at = 0;
  // 3 + 25 * 5 = 128, so the digits use up the 16 bytes exactly.
  for (std::size_t digit = 0; digit < 26; ++digit) {
    const std::size_t width = digit == 0 ? 3 : 5;
    unsigned v = 0;
    for (std::size_t k = 0; k < width; ++k) v = (v << 1) | bit(at++);
    id += kDataAlphabet[v];
  }
  id += check_symbol(id);
  return DeviceId(std::move(id));
}

std::string device_id_file_name(const DeviceId& id) {
  std::string out = id.text();
  for (char& c : out) {
    if (c == '*') c = '_';
  }
  return out;
}

}  // namespace loomview::store
