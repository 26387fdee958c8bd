/*
 * Checks request bodies against a list of expected fields and builds the replies for the double's
 * handlers. A handler first calls body_is, after which it can read the listed fields without
 * testing for presence or type again.
 */
#pragma once

// Request-body and reply helpers that the parts of the signaling double share.

#include "tests/support/signaling_double/double_extension.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace loomview::testing {

enum class BodyKey { text, boolean, number, text_list, object_or_null };

struct BodyField {
  const char* name;
  BodyKey type;
};

inline bool has_body_type(const nlohmann::ordered_json& v, BodyKey type) {
  switch (type) {
    case BodyKey::text:
      return v.is_string();
    case BodyKey::boolean:
      return v.is_boolean();
    case BodyKey::number:
      // The library may hold a non-negative integer as signed or unsigned, so both forms pass; -1
      // and 3.0 do not.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0);
    case BodyKey::text_list:
      // An empty array passes.
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
    case BodyKey::object_or_null:
      return v.is_object() || v.is_null();
  }
  return false;
}

// Exactly these keys, in this (ascending) order, each of its type.
inline bool body_is(const DoubleRequest& r, std::initializer_list<BodyField> fields) {
  // Equal sizes keep the field iterator from running past the list in the loop below.
  if (!r.body.is_object() || r.body.size() != fields.size()) return false;
  auto field = fields.begin();
  for (const auto& item : r.body.items()) {
    if (item.key() != field->name || !has_body_type(item.value(), field->type)) return false;
    ++field;
  }
  return true;
}

inline DoubleReply text_reply(int status, std::string body) { return {status, std::move(body)}; }
inline DoubleReply json_reply(const nlohmann::ordered_json& value) { return {200, value.dump()}; }

// The first match wins. A missing parameter and an empty one both give "", so callers cannot tell
// them apart.
inline std::string query_value(const DoubleRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.query) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace loomview::testing
