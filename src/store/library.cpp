/*
 * Keeps saved devices and session history in the local SQLite database. Reads run a query, step
 * through its rows and hand each one to a mapper that throws on a value it can't accept, so one
 * bad row fails the whole listing. Writers that limit their input check it before they open the
 * database, and a refused call leaves the store untouched. Functions that take a LocalStore open
 * their own connection, while those that take a Database work on the caller's and see its open
 * transaction.
 */
#include "store/library.h"

#include "common/unicode_text.h"

#include <algorithm>

namespace loomview::store {
namespace {

using sqlite::SqliteErrorKind;

// read_history_row fetches these columns by position, so a column added or moved here shifts the
// indexes there. The text ends at the table name because query_history appends its WHERE and ORDER
// BY.
constexpr std::string_view kHistoryColumns =
    "SELECT history_id,device_id,account_name,account_email,connected_at,"
    "disconnected_at,duration_seconds,comment,comment_pending,direction,status,"
    "disconnect_reason FROM history";

// The inner SELECT picks one history row per device, so the join never repeats a device, and LEFT
// JOIN keeps a device without history, with NULL in the h columns. With sessions A at 100 and B
// and C at 300, C is joined, as the greater ID breaks the tie, and the count is 3. That is the
// same order as in query_history.
constexpr std::string_view kSavedDevicesQuery =
    "SELECT d.device_id,d.display_name,d.notes,d.created_at,d.updated_at,"
    "h.connected_at,h.disconnected_at,h.duration_seconds,h.comment,"
    "(SELECT COUNT(*) FROM history c WHERE c.device_id=d.device_id) "
    "FROM devices d "
    "LEFT JOIN history h ON h.history_id=("
    "SELECT history_id FROM history x WHERE x.device_id=d.device_id "
    "ORDER BY connected_at DESC,history_id DESC LIMIT 1)";

std::string_view direction_db_text(Direction d) { return d == Direction::outgoing ? "outgoing" : "incoming"; }

Timestamp time_column(const sqlite::Statement& row, int column) {
  auto t = Timestamp::from_unix(row.column_int64(column));
  if (!t) throw row.conversion_error(column, "Time outside the years 0000 to 9999");
  return *t;
}

std::optional<Timestamp> optional_time_column(const sqlite::Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return time_column(row, column);
}

// NULL gives no value. A negative number has to be refused before the cast, which would turn -1
// into 18446744073709551615.
std::optional<std::uint64_t> optional_count_column(const sqlite::Statement& row, int column) {
  auto v = row.column_optional_int64(column);
  if (!v) return std::nullopt;
  if (*v < 0) throw row.conversion_error(column, "Negative value");
  return static_cast<std::uint64_t>(*v);
}

// Rethrows a parse failure as a conversion error, so the message also names the column that holds
// the bad ID.
DeviceId device_id_column(const sqlite::Statement& row, int column) {
  const std::string text = row.column_text(column);
  try {
    return parse_device_id(text);
  } catch (const Error& e) {
    throw row.conversion_error(column, e.message());
  }
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Changes only the letters a to z; other bytes, those of multi-byte UTF-8 characters included,
// pass through as they are.
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// The indexes follow kSavedDevicesQuery. Columns 5 to 8 are NULL for a device without history, and
// the missing comment then becomes an empty string. Column 9 is dereferenced unchecked because
// COUNT yields 0, not NULL, when nothing matches.
SavedDevice read_saved_device_row(const sqlite::Statement& row) {
  return SavedDevice{
      .device_id = device_id_column(row, 0),
      .display_name = row.column_text(1),
      .notes = row.column_text(2),
      .created_at = time_column(row, 3),
      .updated_at = time_column(row, 4),
      .last_connected_at = optional_time_column(row, 5),
      .last_disconnected_at = optional_time_column(row, 6),
      .last_session_duration_seconds = optional_count_column(row, 7),
      .latest_comment = row.column_optional_text(8).value_or(std::string()),
      .total_connection_count = *optional_count_column(row, 9),
  };
}

History read_history_row(const sqlite::Statement& row) {
  History h{
      .comment_pending = false,
      .history_id = row.column_text(0),
      .device_id = device_id_column(row, 1),
      .account_name = row.column_text(2),
      .account_email = row.column_text(3),
      .connected_at = time_column(row, 4),
      .disconnected_at = optional_time_column(row, 5),
      .duration_seconds = optional_count_column(row, 6),
      .comment = row.column_text(7),
  };
  h.comment_pending = row.column_int64(8) != 0;
  // Direction and status must match their stored spelling exactly: "OUTGOING" is refused, not
  // folded. These errors quote the text found but not the column.
  const std::string direction = row.column_text(9);
  if (direction == "outgoing") {
    h.direction = Direction::outgoing;
  } else if (direction == "incoming") {
    h.direction = Direction::incoming;
  } else {
    throw Error(std::string(kInvalidDirection) + direction);
  }
  const std::string status = row.column_text(10);
  auto s = status_from_text(status);
  if (!s) throw Error(std::string(kInvalidStatus) + status);
  h.status = *s;
  h.disconnect_reason = row.column_text(11);
  return h;
}

std::vector<History> query_history(sqlite::Database& db, const std::optional<DeviceId>& device, bool active_only) {
  std::string sql(kHistoryColumns);
  if (device && active_only) {
    sql += " WHERE device_id=?1 AND status=?2";
  } else if (device) {
    sql += " WHERE device_id=?1";
  } else if (active_only) {
    sql += " WHERE status=?1";
  }
  sql += " ORDER BY connected_at DESC,history_id DESC";
  auto stmt = db.prepare(sql);
  // Parameter numbers depend on the filters: with both, the device is ?1 and the status ?2, but
  // with active_only alone the status is ?1. The binds must keep the order of the WHERE clauses
  // above.
  int next = 1;
  if (device) stmt.bind(next++, device->text());
  if (active_only) stmt.bind(next++, std::string_view("active"));
  std::vector<History> out;
  while (stmt.step()) out.push_back(read_history_row(stmt));
  return out;
}

HistoryRowWriter::HistoryRowWriter(sqlite::Database& db)
    : stmt_(db.prepare(
          "INSERT OR REPLACE INTO history(history_id,device_id,account_name,account_email,"
          "connected_at,disconnected_at,duration_seconds,comment,comment_pending,direction,status,"
          "disconnect_reason) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)")) {}

void HistoryRowWriter::insert(const History& h) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so this comes
  // before the binds. All twelve parameters are then set again, and nothing carries over from the
  // row before.
  stmt_.reset();
  stmt_.bind(1, h.history_id)
      .bind(2, h.device_id.text())
      .bind(3, h.account_name)
      .bind(4, h.account_email)
      .bind(5, h.connected_at.unix_seconds())
      .bind(6, h.disconnected_at ? std::optional<std::int64_t>(h.disconnected_at->unix_seconds()) : std::nullopt)
      .bind(7, h.duration_seconds ? std::optional<std::int64_t>(static_cast<std::int64_t>(*h.duration_seconds))
                                  : std::nullopt)
      .bind(8, h.comment)
      .bind(9, std::int64_t{h.comment_pending ? 1 : 0})
      .bind(10, direction_db_text(h.direction))
      .bind(11, status_text(h.status))
      .bind(12, h.disconnect_reason);
  stmt_.run();
}

void insert_history_row(sqlite::Database& db, const History& h) { HistoryRowWriter(db).insert(h); }

std::vector<History> list_history(const LocalStore& store, const std::optional<DeviceId>& device) {
  sqlite::Database db = open_local_database(store);
  return query_history(db, device, false);
}

std::vector<History> list_all_history(const LocalStore& store) { return list_history(store, std::nullopt); }

std::vector<SavedDevice> list_saved_devices(const LocalStore& store, std::string_view search) {
  sqlite::Database db = open_local_database(store);
  // Names are matched here and not in SQL, as SQLite's built-in LIKE folds only ASCII letters by
  // default, and "ÉCOLE" has to find "école".
  const std::string needle = text::to_lower_full(text::trim_white_space(search));
  // The ID is compared without separators: "456-7" becomes "4567" and is found inside 123456789.
  // The name search keeps the dashes and inner blanks.
  std::string id_needle;
  for (char c : needle) {
    if (c != '-' && c != ' ') id_needle += c;
  }
  id_needle = ascii_upper(std::move(id_needle));

  std::vector<SavedDevice> devices;
  auto stmt = db.prepare(kSavedDevicesQuery);
  while (stmt.step()) devices.push_back(read_saved_device_row(stmt));

  if (!needle.empty()) {
    std::erase_if(devices, [&](const SavedDevice& d) {
      if (text::to_lower_full(d.display_name).find(needle) != std::string::npos) return false;
      // An empty string is found in every ID, so without this test a search for "---" would list
      // all devices.
      return id_needle.empty() || d.device_id.text().find(id_needle) == std::string::npos;
    });
  }
  // Both times are dereferenced only after the first test has shown that they are both set or both
  // missing. Two devices without a session fall through to the ID.
  std::stable_sort(devices.begin(), devices.end(), [](const SavedDevice& a, const SavedDevice& b) {
    if (a.last_connected_at.has_value() != b.last_connected_at.has_value()) return a.last_connected_at.has_value();
    if (a.last_connected_at && *a.last_connected_at != *b.last_connected_at) {
      return *a.last_connected_at > *b.last_connected_at;
    }
    return a.device_id < b.device_id;
  });
  return devices;
}

void save_device(const LocalStore& store, const DeviceId& id, std::string_view name, std::string_view notes,
                 bool edit) {
  const std::string clean_name = trimmed(name);
  // The limit counts the bytes as passed in, before trimming: 255 letters with a blank on each
  // side make 257 and are refused. Comments are measured after trimming instead.
  if (name.size() > kDeviceNameMax || clean_name.empty()) throw Error(std::string(kNameRequired));
  if (notes.size() > kDeviceNotesMax) throw Error(std::string(kNotesTooLong));
  const std::string clean_notes = trimmed(notes);
  sqlite::Database db = open_local_database(store);
  // The check and the write share one transaction, so when several processes add the same ID, one
  // succeeds and the others get kDeviceExists.
  write_transaction(db, [&] {
    auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM devices WHERE device_id=?1)");
    exists.bind(1, id.text());
    const bool present = exists.step() && exists.column_int64(0) != 0;
    if (!edit && present) throw Error(std::string(kDeviceExists));
    if (edit && !present) throw Error(std::string(kDeviceGone));
    const std::int64_t now = now_utc().unix_seconds();
    // Both statements number their parameters alike, so one set of binds serves either. The insert
    // uses ?4 for both times; the update leaves created_at alone.
    auto write = db.prepare(edit ? "UPDATE devices SET display_name=?2,notes=?3,updated_at=?4 WHERE device_id=?1"
                                 : "INSERT INTO devices(device_id,display_name,notes,created_at,updated_at) "
                                   "VALUES(?1,?2,?3,?4,?4)");
    write.bind(1, id.text()).bind(2, clean_name).bind(3, clean_notes).bind(4, now);
    write.run();
  });
}

void remove_device(const LocalStore& store, const DeviceId& id) {
  sqlite::Database db = open_local_database(store);
  auto stmt = db.prepare("DELETE FROM devices WHERE device_id=?1");
  stmt.bind(1, id.text());
  stmt.run();
}

void set_history_comment(const LocalStore& store, const DeviceId& device, std::string_view history_id,
                         std::string_view comment) {
  // The limit is the stored comment's: white space around it is trimmed away first.
  const std::string clean = trimmed(comment);
  if (clean.size() > kCommentMax) throw Error(std::string(kCommentTooLong));
  sqlite::Database db = open_local_database(store);
  auto stmt = db.prepare("UPDATE history SET comment=?2,comment_pending=0 WHERE history_id=?1 AND device_id=?3");
  stmt.bind(1, history_id).bind(2, clean).bind(3, device.text());
  stmt.run();
  // SQLite counts matched rows even when the values stay the same, so saving an equal comment
  // again succeeds. Zero means that no row has this ID under this device.
  if (db.changes() != 1) throw Error(std::string(kHistoryNotFound));
}

void finalize_session_record(const LocalStore& store, const DeviceId& device, std::string_view history_id,
                             std::optional<std::uint64_t> duration_seconds, Status final_status,
                             std::string_view reason) {
  if (final_status == Status::active) throw Error(std::string(kFinalizeActive));
  if (reason.size() > kDisconnectReasonMax) throw Error(std::string(kReasonTooLong));
  sqlite::Database db = open_local_database(store);
  // Both stay NULL or both are set, so a row closed here never has an end time without a duration.
  std::optional<std::int64_t> end;
  std::optional<std::int64_t> duration;
  if (duration_seconds) {
    end = now_utc().unix_seconds();
    duration = static_cast<std::int64_t>(*duration_seconds);
  }
  // The status test sits inside the UPDATE, so when two callers close the same session the first
  // one wins and the second changes nothing.
  auto update = db.prepare(
      "UPDATE history SET status=?2,disconnected_at=?3,duration_seconds=?4,"
      "disconnect_reason=?5 WHERE history_id=?1 AND device_id=?6 AND status='active'");
  update.bind(1, history_id).bind(2, status_text(final_status)).bind(3, end).bind(4, duration).bind(5, reason)
      .bind(6, device.text());
  update.run();
  if (db.changes() > 0) return;
  // No change has two causes: the row is already closed, which is fine, or it doesn't exist for
  // this device, which is an error. This query tells them apart.
  auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM history WHERE history_id=?1 AND device_id=?2)");
  exists.bind(1, history_id).bind(2, device.text());
  if (!(exists.step() && exists.column_int64(0) != 0)) throw Error(std::string(kHistoryNotFound));
}

}  // namespace loomview::store
