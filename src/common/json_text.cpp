/*
 * Builds compact JSON by appending to a caller's string. Keys and values go through separate(),
 * which decides on a comma from one flag per open container and from whether a key was just
 * written. Nesting is not checked: the caller must balance begin and end calls and follow each key
 * with one value.
 */
#include "common/json_text.h"

#include "common/hex.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace loomview {

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Text from a database or file edited elsewhere may be ill-formed: each bad sequence becomes
      // U+FFFD, so that one bad name cannot make the whole document unreadable.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data() + i);
      // Four bytes is the longest UTF-8 sequence; near the end the smaller window keeps U8_NEXT
      // from reading past s.
      const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, s.size() - i));
      std::int32_t length = 0;
      UChar32 cp = 0;
      U8_NEXT(bytes, length, window, cp);
      // A negative cp marks an ill-formed sequence, whose bytes length covers. The loop's own ++i
      // makes the last step, hence length - 1.
      if (cp >= 0) {
        i += static_cast<std::size_t>(length) - 1;
        continue;
      }
      out.append(s.data() + plain, i - plain);
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(length) - 1;
      plain = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the pending plain run up to this byte, then restarts it just after.
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        append_hex(out, {&c, 1});
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

void JsonText::separate() {
  // The key already wrote any comma and cleared the container's flag, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) *out_ += ',';
  first_.back() = false;
}

JsonText& JsonText::begin_object() {
  separate();
  *out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::end_object() {
  *out_ += '}';
  first_.pop_back();
  return *this;
}

JsonText& JsonText::begin_array() {
  separate();
  *out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonText& JsonText::end_array() {
  *out_ += ']';
  first_.pop_back();
  return *this;
}

JsonText& JsonText::key(std::string_view k) {
  separate();
  append_json_string(*out_, k);
  *out_ += ':';
  after_key_ = true;
  return *this;
}

JsonText& JsonText::null() {
  separate();
  *out_ += "null";
  return *this;
}

JsonText& JsonText::boolean(bool b) {
  separate();
  *out_ += b ? "true" : "false";
  return *this;
}

JsonText& JsonText::string(std::string_view s) {
  separate();
  append_json_string(*out_, s);
  return *this;
}

JsonText& JsonText::signed_integer(std::int64_t v) {
  separate();
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

JsonText& JsonText::unsigned_integer(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

JsonText& JsonText::number(double d) {
  // null() calls separate() itself; testing after the call below would separate twice and add a
  // stray comma.
  if (!std::isfinite(d)) return null();
  separate();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_->append(buf, r.ptr);
  return *this;
}

JsonText& JsonText::raw(std::string_view json) {
  separate();
  *out_ += json;
  return *this;
}

}  // namespace loomview
