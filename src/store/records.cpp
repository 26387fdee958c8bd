/*
 * Converts saved devices and history sessions to JSON and back. Writers append compact text to the
 * caller's string or build a nlohmann value. Readers wrap a JSON view in a record with a table of
 * declared keys and take the members out one by one; the overloads on text parse first and then
 * use the same readers. The key tables and the writers' key order have to stay in step, because
 * the array form knows a member only by its position.
 */
#include "store/records.h"

#include "common/json_text.h"
#include "store/json_fields.h"

#include <array>

namespace loomview::store {
namespace {

// The index is the enumerator's value, for writing and for reading: OUTGOING at 0 is
// Direction::outgoing, INCOMING at 1 is Direction::incoming. Reordering the texts alone would swap
// the meanings without any error.
constexpr std::array<std::string_view, 2> kDirectionTexts = {"OUTGOING", "INCOMING"};
// A new Status needs its text at the same index, since status_text reads the table without a
// bounds check.
constexpr std::array<std::string_view, 4> kStatusTexts = {"active", "completed", "interrupted", "failed"};

// The order is that of the values in the array form: notes is the third. The size, 10, is the
// element count that a length error names.
constexpr std::array<std::string_view, 10> kSavedDeviceKeys = {
    "deviceId",        "displayName",        "notes",
    "createdAt",       "updatedAt",          "lastConnectedAt",
    "lastDisconnectedAt", "lastSessionDurationSeconds", "latestComment",
    "totalConnectionCount"};

constexpr std::array<std::string_view, 12> kHistoryKeys = {
    "commentPending", "historyId", "deviceId",        "accountName", "accountEmail", "connectedAt",
    "disconnectedAt", "durationSeconds", "comment", "direction",   "status",       "disconnectReason"};

void write_time(JsonText& w, const Timestamp& t) { w.string(format_timestamp(t)); }
void write_u64(JsonText& w, std::uint64_t v) { w.integer(v); }

// The two branches need one common type, hence the explicit json on each side. An absent value
// becomes null and not a missing key.
nlohmann::json time_value(const std::optional<Timestamp>& t) {
  return t ? nlohmann::json(format_timestamp(*t)) : nlohmann::json(nullptr);
}
nlohmann::json u64_value(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// T cannot be deduced from the arguments, so callers name it. read runs only on a value that is
// there, and what it throws passes through: a malformed time is an error and not nullopt.
template <typename T, typename F>
std::optional<T> optional_of(const std::optional<JsonView>& v, F&& read) {
  if (!v) return std::nullopt;
  return read(*v);
}

Timestamp timestamp_of(const JsonView& v) { return read_timestamp(v); }
// The template argument sets the accepted range, so -1 is an error and does not wrap round.
std::uint64_t u64_of(const JsonView& v) { return v.integer<std::uint64_t>(); }

}  // namespace

std::string_view direction_json_text(Direction d) { return kDirectionTexts[static_cast<std::size_t>(d)]; }
std::string_view status_text(Status s) { return kStatusTexts[static_cast<std::size_t>(s)]; }

// Scans the table and turns the matching index back into the enumerator: "INCOMING" matches at 1,
// while "incoming" runs off the end and gives nullopt.
std::optional<Direction> direction_from_json_text(std::string_view text) {
  for (std::size_t i = 0; i < kDirectionTexts.size(); ++i) {
    if (kDirectionTexts[i] == text) return static_cast<Direction>(i);
  }
  return std::nullopt;
}

std::optional<Status> status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<Status>(i);
  }
  return std::nullopt;
}

// Appends to out without clearing it, which lets the list writer build on it. The keys follow the
// order of kSavedDeviceKeys.
void serialize_saved_device_json(const SavedDevice& d, std::string& out) {
  JsonText w(out);
  w.begin_object()
      .key("deviceId").string(d.device_id.text())
      .key("displayName").string(d.display_name)
      .key("notes").string(d.notes)
      .key("createdAt").string(format_timestamp(d.created_at))
      .key("updatedAt").string(format_timestamp(d.updated_at))
      .key("lastConnectedAt").optional(d.last_connected_at, write_time)
      .key("lastDisconnectedAt").optional(d.last_disconnected_at, write_time)
      .key("lastSessionDurationSeconds").optional(d.last_session_duration_seconds, write_u64)
      .key("latestComment").string(d.latest_comment)
      .key("totalConnectionCount").integer(d.total_connection_count)
      .end_object();
}

void serialize_history_json(const History& h, std::string& out) {
  JsonText w(out);
  w.begin_object()
      .key("commentPending").boolean(h.comment_pending)
      .key("historyId").string(h.history_id)
      .key("deviceId").string(h.device_id.text())
      .key("accountName").string(h.account_name)
      .key("accountEmail").string(h.account_email)
      .key("connectedAt").string(format_timestamp(h.connected_at))
      .key("disconnectedAt").optional(h.disconnected_at, write_time)
      .key("durationSeconds").optional(h.duration_seconds, write_u64)
      .key("comment").string(h.comment)
      .key("direction").string(direction_json_text(h.direction))
      .key("status").string(status_text(h.status))
      .key("disconnectReason").string(h.disconnect_reason)
      .end_object();
}

void serialize_saved_devices_json(std::span<const SavedDevice> list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each object but the first, so an empty list gives [] and no comma is
    // left at the end.
    if (i > 0) out += ',';
    serialize_saved_device_json(list[i], out);
  }
  out += ']';
}

void serialize_history_list_json(std::span<const History> list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    serialize_history_json(list[i], out);
  }
  out += ']';
}

// nlohmann reads a braced list as an object when each entry is a pair that starts with a string.
// The object sorts its keys, so the order written here does not show in the result.
nlohmann::json saved_device_to_json_value(const SavedDevice& d) {
  return nlohmann::json{{"deviceId", d.device_id.text()},
                        {"displayName", d.display_name},
                        {"notes", d.notes},
                        {"createdAt", format_timestamp(d.created_at)},
                        {"updatedAt", format_timestamp(d.updated_at)},
                        {"lastConnectedAt", time_value(d.last_connected_at)},
                        {"lastDisconnectedAt", time_value(d.last_disconnected_at)},
                        {"lastSessionDurationSeconds", u64_value(d.last_session_duration_seconds)},
                        {"latestComment", d.latest_comment},
                        {"totalConnectionCount", d.total_connection_count}};
}

nlohmann::json history_to_json_value(const History& h) {
  return nlohmann::json{{"commentPending", h.comment_pending},
                        {"historyId", h.history_id},
                        {"deviceId", h.device_id.text()},
                        {"accountName", h.account_name},
                        {"accountEmail", h.account_email},
                        {"connectedAt", format_timestamp(h.connected_at)},
                        {"disconnectedAt", time_value(h.disconnected_at)},
                        {"durationSeconds", u64_value(h.duration_seconds)},
                        {"comment", h.comment},
                        {"direction", direction_json_text(h.direction)},
                        {"status", status_text(h.status)},
                        {"disconnectReason", h.disconnect_reason}};
}

SavedDevice deserialize_saved_device(const JsonView& v) {
  const JsonRecord r(v, "struct SavedDevice", kSavedDeviceKeys);
  // Members are read in declared order, so the first missing one is the one reported.
  return SavedDevice{
      .device_id = read_device_id(r.required("deviceId")),
      .display_name = r.required("displayName").string(),
      .notes = r.required("notes").string(),
      .created_at = read_timestamp(r.required("createdAt")),
      .updated_at = read_timestamp(r.required("updatedAt")),
      .last_connected_at = optional_of<Timestamp>(r.optional("lastConnectedAt"), timestamp_of),
      .last_disconnected_at = optional_of<Timestamp>(r.optional("lastDisconnectedAt"), timestamp_of),
      .last_session_duration_seconds = optional_of<std::uint64_t>(r.optional("lastSessionDurationSeconds"), u64_of),
      .latest_comment = r.required("latestComment").string(),
      .total_connection_count = r.required("totalConnectionCount").integer<std::uint64_t>(),
  };
}

// Members come in three kinds. Required ones fail when missing; optional ones take a missing key
// or null as nullopt; defaulted ones may be missing but must have the right type when given, so
// "accountName":null is refused.
History deserialize_history(const JsonView& v) {
  const JsonRecord r(v, "struct History", kHistoryKeys);
  const auto text_or_empty = [&](std::string_view key) {
    auto m = r.defaulted(key);
    return m ? m->string() : std::string();
  };
  // variant gives the index of the text in its table and the cast turns that into the enumerator,
  // so the order of the two text tables is relied on here too.
  return History{
      .comment_pending = [&] {
        auto m = r.defaulted("commentPending");
        return m ? m->boolean() : false;
      }(),
      .history_id = r.required("historyId").string(),
      .device_id = read_device_id(r.required("deviceId")),
      .account_name = text_or_empty("accountName"),
      .account_email = text_or_empty("accountEmail"),
      .connected_at = read_timestamp(r.required("connectedAt")),
      .disconnected_at = optional_of<Timestamp>(r.optional("disconnectedAt"), timestamp_of),
      .duration_seconds = optional_of<std::uint64_t>(r.optional("durationSeconds"), u64_of),
      .comment = r.required("comment").string(),
      .direction = static_cast<Direction>(r.required("direction").variant(kDirectionTexts)),
      .status = static_cast<Status>(r.required("status").variant(kStatusTexts)),
      .disconnect_reason = r.required("disconnectReason").string(),
  };
}

std::vector<History> deserialize_history_list(const JsonView& v) {
  // deserialize_history is overloaded, so its bare name cannot be passed; the lambda picks the
  // overload for views.
  return v.list([](const JsonView& e) { return deserialize_history(e); });
}

std::optional<History> deserialize_optional_history(const JsonView& v) {
  if (v.is_null()) return std::nullopt;
  return deserialize_history(v);
}

SavedDevice deserialize_saved_device(std::string_view json) {
  // The parsed value is kept in a named local so that it outlives the view; the record returned
  // holds its own strings.
  const JsonValue v = parse_json(json);
  return deserialize_saved_device(JsonView(v));
}

History deserialize_history(std::string_view json) {
  const JsonValue v = parse_json(json);
  return deserialize_history(JsonView(v));
}

std::vector<History> deserialize_history_list(std::string_view json) {
  // One bad element fails the whole list; no partial result is returned.
  const JsonValue v = parse_json(json);
  return deserialize_history_list(JsonView(v));
}

}  // namespace loomview::store
