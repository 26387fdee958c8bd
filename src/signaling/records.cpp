/*
 * Converts between JSON and the records shared by the signaling calls. Each reader wraps the view
 * in a JsonRecord that knows the declared keys, then takes the fields out one at a time into a
 * local record, so an error in any field leaves the caller with no half-filled result. Writing
 * goes the other way through a JsonText that appends to a string. Nothing here keeps state between
 * calls.
 */
#include "signaling/records.h"

#include <algorithm>
#include <array>

#ifndef LOOMVIEW_DOWNLOAD_URL
#define LOOMVIEW_DOWNLOAD_URL "https://loomview.example/download"
#endif

namespace loomview::signaling {
namespace {

constexpr std::array<std::string_view, 4> kAccountUserKeys = {"id", "name", "email", "provider"};
constexpr std::array<std::string_view, 7> kClientUpdateKeys = {"available", "required", "critical", "latest",
                                                               "minimum",   "message",  "downloadUrl"};
constexpr std::array<std::string_view, 1> kUpdateReplyKeys = {"update"};

// Calls itself for array elements and member values, so the nesting of the value sets the depth of
// the call stack. Only object keys are reordered; array elements keep their order because it is
// part of the value.
void write_sorted(JsonText& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::null:
      out.null();
      break;
    case JsonValue::Kind::boolean:
      out.boolean(v.as_boolean());
      break;
    case JsonValue::Kind::integer:
      // The signed form is tried first and covers values up to 9223372036854775807. An integer it
      // cannot hold, such as 9223372036854775808, is taken as unsigned, which is why the second
      // result is used without a test.
      if (auto s = v.as_int64()) {
        out.integer(*s);
      } else {
        out.integer(*v.as_uint64());
      }
      break;
    case JsonValue::Kind::number:
      out.number(*v.as_double());
      break;
    case JsonValue::Kind::string:
      out.string(v.as_string());
      break;
    case JsonValue::Kind::array:
      out.begin_array();
      for (const auto& e : v.as_array()) write_sorted(out, e);
      out.end_array();
      break;
    case JsonValue::Kind::object: {
      // Pointers are sorted because the value is const and copying members would copy whole
      // subtrees. The stable sort keeps members with equal keys in their given order, and both are
      // written.
      std::vector<const JsonMember*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
      out.begin_object();
      for (const auto* m : members) {
        out.key(m->key);
        write_sorted(out, m->value);
      }
      out.end_object();
      break;
    }
  }
}

}  // namespace

bool flag(const JsonRecord& r, std::string_view key) {
  const auto v = r.defaulted(key);
  return v ? v->boolean() : false;
}

std::string text_or_empty(const JsonRecord& r, std::string_view key) {
  const auto v = r.defaulted(key);
  return v ? v->string() : std::string();
}

std::string_view default_download_url() { return LOOMVIEW_DOWNLOAD_URL; }

AccountUser read_account_user(const JsonView& view) {
  const JsonRecord r(view, "struct AccountUser", kAccountUserKeys, UnknownKeys::skip, RecordForms::object_only);
  AccountUser user;
  user.id = r.required("id").string();
  user.name = r.required("name").string();
  user.email = r.required("email").string();
  user.provider = r.required("provider").string();
  return user;
}

ClientUpdate read_client_update(const JsonView& view) {
  const JsonRecord r(view, "struct ClientUpdate", kClientUpdateKeys, UnknownKeys::skip, RecordForms::object_only);
  ClientUpdate notice;
  notice.available = flag(r, "available");
  notice.required = flag(r, "required");
  notice.critical = flag(r, "critical");
  notice.latest = text_or_empty(r, "latest");
  notice.minimum = text_or_empty(r, "minimum");
  notice.message = text_or_empty(r, "message");
  notice.download_url = text_or_empty(r, "downloadUrl");
  return notice;
}

UpdateReply read_update_reply(const JsonView& view) {
  const JsonRecord r(view, "struct UpdateReply", kUpdateReplyKeys, UnknownKeys::skip, RecordForms::object_only);
  UpdateReply reply;
  // Absent and null both leave `update` empty, whereas `{}` produces a notice holding only
  // defaults, so callers can tell the two apart.
  if (auto v = r.optional("update")) reply.update = read_client_update(*v);
  return reply;
}

void write_account_user(JsonText& out, const AccountUser& user) {
  // Nothing sorts these keys at run time: a new one must be inserted by hand at its place in byte
  // order.
  out.begin_object()
      .key("email")
      .string(user.email)
      .key("id")
      .string(user.id)
      .key("name")
      .string(user.name)
      .key("provider")
      .string(user.provider)
      .end_object();
}

std::string write_request_body(const JsonValue& body) {
  std::string out;
  JsonText writer(out);
  write_sorted(writer, body);
  return out;
}

}  // namespace loomview::signaling
