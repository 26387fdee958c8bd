#pragma once

// The two records that the local store hands to the rest of the program, a saved device with the
// summary of its newest session and one session of the history, and their JSON form: written
// compactly with every key in declared order (absent values as null); read from an object (keys in
// any order, undeclared keys skipped, a declared key twice refused) or from the array of the
// values in declared order.

#include "common/strict_json.h"
#include "store/device_id.h"
#include "store/timestamp.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::store {

enum class Direction : std::uint8_t { outgoing = 0, incoming = 1 };
enum class Status : std::uint8_t { active = 0, completed = 1, interrupted = 2, failed = 3 };

// JSON texts: "OUTGOING"/"INCOMING"; "active", "completed", "interrupted", "failed".
std::string_view direction_json_text(Direction d);
std::string_view status_text(Status s);
// Exact, case-sensitive matches; nullopt for any other text.
std::optional<Direction> direction_from_json_text(std::string_view text);
std::optional<Status> status_from_text(std::string_view text);

struct SavedDevice {
  DeviceId device_id;
  std::string display_name;
  std::string notes;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_connected_at;
  std::optional<Timestamp> last_disconnected_at;
  std::optional<std::uint64_t> last_session_duration_seconds;
  std::string latest_comment;
  std::uint64_t total_connection_count = 0;
  friend bool operator==(const SavedDevice&, const SavedDevice&) = default;
};

struct History {
  bool comment_pending = false;
  std::string history_id;
  DeviceId device_id;
  std::string account_name;
  std::string account_email;
  Timestamp connected_at;
  std::optional<Timestamp> disconnected_at;
  std::optional<std::uint64_t> duration_seconds;
  std::string comment;
  Direction direction = Direction::outgoing;
  Status status = Status::active;
  std::string disconnect_reason;
  friend bool operator==(const History&, const History&) = default;
};

// Append the compact object of one record.
void serialize_saved_device_json(const SavedDevice& d, std::string& out);
void serialize_history_json(const History& h, std::string& out);
// "[", the objects separated by ",", "]".
void serialize_saved_devices_json(std::span<const SavedDevice> list, std::string& out);
void serialize_history_list_json(std::span<const History> list, std::string& out);

// Generic values (keys in ascending byte order, absent values null), for the command line.
nlohmann::json saved_device_to_json_value(const SavedDevice& d);
nlohmann::json history_to_json_value(const History& h);

// Readers; the errors are the JSON reader's (strict_json.h), with the Device ID and date-time
// parsers' messages for refused values.
SavedDevice deserialize_saved_device(const JsonView& v);
History deserialize_history(const JsonView& v);
std::vector<History> deserialize_history_list(const JsonView& v);
// null for none, any other value as deserialize_history.
std::optional<History> deserialize_optional_history(const JsonView& v);
// The same on one whole JSON text.
SavedDevice deserialize_saved_device(std::string_view json);
History deserialize_history(std::string_view json);
std::vector<History> deserialize_history_list(std::string_view json);

}  // namespace loomview::store
