#pragma once

// The library of saved devices and the session history in the local database. Every operation
// opens its own connection and closes it before it returns; all are blocking.

#include "store/local_database.h"
#include "store/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::store {

inline constexpr std::size_t kDeviceNameMax = 256;
inline constexpr std::size_t kDeviceNotesMax = 16'384;
inline constexpr std::size_t kCommentMax = 16'384;
inline constexpr std::size_t kDisconnectReasonMax = 4'096;

inline constexpr std::string_view kNameRequired = "Name is required and must be at most 256 bytes";
inline constexpr std::string_view kNotesTooLong = "Notes are too long";
inline constexpr std::string_view kDeviceExists = "Device ID already exists; edit the saved entry";
inline constexpr std::string_view kDeviceGone = "Saved device no longer exists";
inline constexpr std::string_view kCommentTooLong = "Comment is too long";
inline constexpr std::string_view kHistoryNotFound = "Session history not found";
inline constexpr std::string_view kFinalizeActive = "Cannot finalize with active status";
inline constexpr std::string_view kReasonTooLong = "Disconnect reason is too long";
inline constexpr std::string_view kInvalidDirection = "Invalid history direction ";
inline constexpr std::string_view kInvalidStatus = "Invalid history status ";

// Saved devices matching the search (by name, any case; by any part of the ID in any case, with
// or without dashes and blanks), devices with a last session first, the latest first, then by ID.
// A blank search lists every device.
std::vector<SavedDevice> list_saved_devices(const LocalStore& store, std::string_view search);

// Adds a device (edit false) or changes the name and notes of a saved one (edit true).
void save_device(const LocalStore& store, const DeviceId& id, std::string_view name, std::string_view notes,
                 bool edit);

// Deletes the saved device, if there is one; its history stays.
void remove_device(const LocalStore& store, const DeviceId& id);

// The history of one device, or of all devices, newest first.
std::vector<History> list_history(const LocalStore& store, const std::optional<DeviceId>& device);
std::vector<History> list_all_history(const LocalStore& store);

// Stores the trimmed comment on that row of that device and clears its pending mark.
void set_history_comment(const LocalStore& store, const DeviceId& device, std::string_view history_id,
                         std::string_view comment);

// Closes the row of an ended session while it is still active; a row that is already closed is
// left alone. With a duration the end time is now, without one both stay NULL.
void finalize_session_record(const LocalStore& store, const DeviceId& device, std::string_view history_id,
                             std::optional<std::uint64_t> duration_seconds, Status final_status,
                             std::string_view reason);

// On an open connection: the history of one device or all, optionally only active rows.
std::vector<History> query_history(sqlite::Database& db, const std::optional<DeviceId>& device, bool active_only);
// Writes one whole row (a row with the same history ID is replaced).
void insert_history_row(sqlite::Database& db, const History& h);

// The same insert through one prepared statement, for many rows on one connection (the import).
class HistoryRowWriter {
 public:
  explicit HistoryRowWriter(sqlite::Database& db);
  void insert(const History& h);

 private:
  sqlite::Statement stmt_;
};

// Map one result row (the column order of the queries above) to a record.
SavedDevice read_saved_device_row(const sqlite::Statement& row);
History read_history_row(const sqlite::Statement& row);

}  // namespace loomview::store
