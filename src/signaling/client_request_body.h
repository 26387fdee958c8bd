/*
 * Collects the members of one JSON object through chainable setters that end in a shared append,
 * then lends the finished value to a request call.
 */
#pragma once

// Request bodies of the signaling calls, built as JSON values; the exchange writes them compactly
// with their keys in ascending byte order.

#include "common/strict_json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::signaling {

class RequestBody {
 public:
  RequestBody() : value_(JsonValue::make_object()) {}

  RequestBody& text(std::string_view key, std::string_view value) {
    return add(key, JsonValue::make_string(std::string(value)));
  }
  RequestBody& boolean(std::string_view key, bool value) { return add(key, JsonValue::make_boolean(value)); }
  RequestBody& number(std::string_view key, std::uint64_t value) { return add(key, JsonValue::make_unsigned(value)); }
  RequestBody& texts(std::string_view key, const std::vector<std::string>& values) {
    JsonValue list = JsonValue::make_array();
    for (const auto& v : values) list.as_array().push_back(JsonValue::make_string(v));
    return add(key, std::move(list));
  }

  RequestBody& value(std::string_view key, JsonValue value) { return add(key, std::move(value)); }

  // Points into this builder, so the builder must stay alive and in place until the request has
  // read the body.
  const JsonValue* get() const noexcept { return &value_; }

 private:
  // Appends without searching for the key, so adding a key twice leaves two members in the object;
  // insertion order is kept here.
  RequestBody& add(std::string_view key, JsonValue value) {
    value_.as_object().push_back(JsonMember{std::string(key), 0, std::move(value)});
    return *this;
  }
  JsonValue value_;
};

}  // namespace loomview::signaling
