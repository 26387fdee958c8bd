// Recovery of interrupted sessions and the one-time import of an older library, each beside the
// same work done by hand on the C API. Runs in a folder under the current directory (the build's
// disk, so that commits pay for real syncs), which it removes at the end.
//
// Recovery: median of 5 runs; imports: best of 3 runs each.
// Prints: lease_import recover_100_ms=.. bare_ms=.. import_ms=.. raw_ms=.. largest_mib=.. peak_rss_mib=..
// Targets: recovery < 1.5x bare; import < 2x raw; RSS growth of the import < 3x the largest file.

#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "store/legacy_library.h"
#include "store/library.h"
#include "store/session_lease.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace loomview;
using namespace loomview::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Two store operations are timed against plain SQLite code doing comparable work, and the ratios
// are printed. For recovery, a set of active sessions is made once and put back to active before
// each measurement, alternating between the store and the bare version. For the import, JSON files
// of the older layout are written under the store's folder; opening the store without a database
// file imports them, while raw_import loads the same files into a plain table. The fixture must
// exist before either import, and each database file is removed before its run.
constexpr int kActiveRows = 100;
constexpr int kRepeats = 5;
constexpr int kDevices = 1000;
constexpr int kRowsPerDevice = 50;
constexpr std::size_t kLargestBytes = 60u << 20;
constexpr int kImportRuns = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the element at size / 2 of its own sorted copy: index 2 of the five recovery runs. An even
// count would give the upper of the two middle values, and the vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns the number that follows key, or 0 if no line begins with it. The key includes the colon;
// stol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// Ends the process on any result but these three, so callers need no error path. std::exit does
// not unwind, so main's catch block and its final clean-up are not reached from here.
void must(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// NOMUTEX leaves out SQLite's locking of the connection, so it must not be used by two threads at
// once. Full sync with a rollback journal makes each commit wait for the disk.
sqlite3* open_bare(const fs::path& file) {
  sqlite3* db = nullptr;
  must(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
       db);
  sqlite3_busy_timeout(db, 5000);
  must(sqlite3_exec(db, "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;", nullptr,
                    nullptr, nullptr),
       db);
  return db;
}

// An active row has no end time and no duration. Any other status ends 90 seconds after its start,
// with a duration of 90 to match.
History row(const DeviceId& device, std::int64_t at, Status status) {
  return History{.comment_pending = true,
                 .history_id = generate_device_id().text(),
                 .device_id = device,
                 .account_name = "Account Name",
                 .account_email = "someone@example.com",
                 .connected_at = *Timestamp::from_unix(at),
                 .disconnected_at = status == Status::active ? std::nullopt : Timestamp::from_unix(at + 90),
                 .duration_seconds = status == Status::active ? std::nullopt : std::optional<std::uint64_t>(90),
                 .comment = "a short comment about the session",
                 .direction = Direction::outgoing,
                 .status = status,
                 .disconnect_reason = "session_closed"};
}

// ---- recovery ----

// The same probes and updates as recover_interrupted_sessions, on the C API.
void bare_recovery(const LocalStore& store) {
  sqlite3* db = open_bare(store.database_path);
  // The ids are collected and the query finalized before the write transaction begins, so no read
  // cursor is open during the updates.
  std::vector<std::string> ids;
  sqlite3_stmt* select = nullptr;
  must(sqlite3_prepare_v2(db, "SELECT history_id FROM history WHERE status='active' ORDER BY connected_at DESC",
                          -1, &select, nullptr),
       db);
  while (sqlite3_step(select) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  sqlite3_finalize(select);
  // IMMEDIATE takes the write lock at once instead of at the first update, and the single
  // transaction means one commit for all the rows.
  must(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* update = nullptr;
  must(sqlite3_prepare_v2(db,
                          "UPDATE history SET status='interrupted',disconnect_reason='application_interrupted; exact "
                          "end time unknown' WHERE history_id=?1 AND status='active'",
                          -1, &update, nullptr),
       db);
  for (const auto& id : ids) {
    // The lease file carries the history id as its name. If it cannot be opened there is nothing
    // to probe, and the row is updated as interrupted.
    const int fd = ::open((lease_folder(store) / id).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      // An flock belongs to the open file, not to the process, so a lease held elsewhere in this
      // same process still refuses the probe. If the probe does get the lock, the close below
      // releases it.
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (held) continue;
    }
    // A statement that has been stepped rejects new bindings until it is reset; on the first pass
    // the reset does nothing.
    sqlite3_reset(update);
    sqlite3_bind_text(update, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    must(sqlite3_step(update), db);
  }
  sqlite3_finalize(update);
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* all = nullptr;
  // The full listing is stepped after the commit and counts towards the bare time, though no
  // column is read.
  must(sqlite3_prepare_v2(db, "SELECT * FROM history ORDER BY connected_at DESC,history_id DESC", -1, &all, nullptr), db);
  while (sqlite3_step(all) == SQLITE_ROW) {
  }
  sqlite3_finalize(all);
  sqlite3_close_v2(db);
}

// Recovery leaves the unlocked rows interrupted, so without this the next run would find fewer
// active rows and look faster. It is called before the clock starts.
void reactivate(const LocalStore& store) {
  auto db = open_local_database(store);
  db.exec("UPDATE history SET status='active',disconnect_reason=''");
}

// Returns the medians as store recovery first, bare recovery second. The leases in held must live
// until the loop is over: once released, their rows would be updated as well, 100 instead of 50.
std::pair<double, double> measure_recovery(const fs::path& root) {
  const auto store = new_local_store(root / "recovery");
  const DeviceId peer = generate_device_id();
  std::vector<SessionLease> held;
  for (int i = 0; i < kActiveRows; ++i) {
    auto lease = begin_session_record(store, peer, Direction::outgoing, "", "");
    // Half stay held by this process (refused to the probe), half are left unlocked behind.
    if (i % 2 == 0) {
      held.push_back(std::move(lease));
    } else {
      // The path is copied first because it is needed after the lease is dropped. The empty file
      // then written there is one that the probe can open and lock.
      const auto path = lease.path();
      lease.drop();
      write_file_replace(path, "");
    }
  }
  std::vector<double> recover;
  std::vector<double> bare;
  for (int r = 0; r < kRepeats; ++r) {
    reactivate(store);
    auto start = Clock::now();
    recover_interrupted_sessions(store);
    recover.push_back(ms_since(start));
    reactivate(store);
    start = Clock::now();
    bare_recovery(store);
    bare.push_back(ms_since(start));
  }
  return {median(recover), median(bare)};
}

// ---- import ----

std::string versioned(const std::string& content) {
  // Wraps a JSON value in the envelope: a content of [] becomes {"schemaVersion":1,"content":[]}
  // and a newline. The content goes in as it is, so it must already be valid JSON.
  return R"({"schemaVersion":1,"content":)" + content + "}\n";
}

// Writes one history file per device and an index of all the devices, and returns the size in
// bytes of the largest history file. Device 0 gets a list of about 60 MiB and the other 999 get 50
// rows each, so the import meets one huge file among many small ones.
std::uint64_t write_fixture(const fs::path& data) {
  fs::create_directories(data / "history");
  std::string index = R"({"devices":{)";
  std::uint64_t largest = 0;
  for (int d = 0; d < kDevices; ++d) {
    const DeviceId id = generate_device_id();
    SavedDevice device{.device_id = id,
                       .display_name = "Device " + std::to_string(d),
                       .notes = "notes",
                       .created_at = *Timestamp::from_unix(1'600'000'000),
                       .updated_at = *Timestamp::from_unix(1'600'000'000),
                       .last_connected_at = std::nullopt,
                       .last_disconnected_at = std::nullopt,
                       .last_session_duration_seconds = std::nullopt,
                       .latest_comment = "",
                       .total_connection_count = 0};
    if (d != 0) index += ',';
    index += '"' + id.text() + "\":";
    serialize_saved_device_json(device, index);
    std::string list = "[";
    const std::size_t target = d == 0 ? kLargestBytes : 0;
    // The condition picks the stopping rule: text size for device 0, row count for the others.
    // Size is checked before each append, so the large list passes its target by at most one
    // record and its comma.
    for (int n = 0; d == 0 ? list.size() < target : n < kRowsPerDevice; ++n) {
      if (n != 0) list += ',';
      serialize_history_json(row(id, 1'700'000'000 + n, Status::completed), list);
    }
    list += ']';
    const std::string text = versioned(list);
    largest = std::max<std::uint64_t>(largest, text.size());
    write_file_replace(data / "history" / (device_id_file_name(id) + ".json"), text);
  }
  index += "}}";
  write_file_replace(data / "library.json", versioned(index));
  return largest;
}

// Counts records: objects two levels below the envelope, without building anything.
struct CountingHandler : nlohmann::json::json_sax_t {
  // Arrays and objects both add a level: the envelope is 1, the list in it 2 and each record 3. An
  // object inside a record would be at level 4 and is not counted.
  std::size_t depth = 0;
  std::size_t records = 0;
  // Returning true tells the parser to go on; the scalar callbacks do nothing else, as only
  // nesting matters here.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (++depth == 3) ++records;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  // Returning false ends the parse at a syntax error instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Reads each history file, counts its records and inserts that many rows of mostly fixed values,
// so the time covers reading, scanning and inserting but not building records. Opening the
// database and the final commit and close are included.
double raw_import(const fs::path& data, const fs::path& db_file) {
  const auto start = Clock::now();
  sqlite3* db = open_bare(db_file);
  // The script ends with BEGIN, which the COMMIT after the loop closes, so all files share one
  // transaction. The index exists before the first row, so each insert also pays for keeping it up
  // to date.
  must(sqlite3_exec(db,
                    "CREATE TABLE IF NOT EXISTS history(history_id TEXT PRIMARY KEY NOT NULL,device_id TEXT NOT NULL,"
                    "account_name TEXT NOT NULL DEFAULT '',account_email TEXT NOT NULL DEFAULT '',connected_at INTEGER "
                    "NOT NULL,disconnected_at INTEGER,duration_seconds INTEGER,comment TEXT NOT NULL,comment_pending "
                    "INTEGER NOT NULL,direction TEXT NOT NULL,status TEXT NOT NULL,disconnect_reason TEXT NOT NULL);"
                    "CREATE INDEX IF NOT EXISTS history_device_time ON history(device_id,connected_at DESC,history_id "
                    "DESC);BEGIN",
                    nullptr, nullptr, nullptr),
       db);
  sqlite3_stmt* insert = nullptr;
  must(sqlite3_prepare_v2(db,
                          "INSERT OR REPLACE INTO history(history_id,device_id,account_name,account_email,"
                          "connected_at,disconnected_at,duration_seconds,comment,comment_pending,direction,status,"
                          "disconnect_reason) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                          -1, &insert, nullptr),
       db);
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(data / "history")) {
    const std::string text = read_file_limited(entry.path(), kLegacyMaxFileBytes, "too large");
    CountingHandler counter;
    nlohmann::json::sax_parse(text, &counter);
    // i restarts with each file while n runs on, which keeps the ids unique. With ids made from i,
    // INSERT OR REPLACE would overwrite rows of the files before.
    for (std::size_t i = 0; i < counter.records; ++i, ++n) {
      const std::string id = "H" + std::to_string(n) + "ABCDEFGHJKMNPQRSTVWXYZ";
      sqlite3_reset(insert);
      // The id lives for one pass only, so SQLite is told to copy it; the string literals outlast
      // the statement and are bound without a copy.
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, "0123456789ABCDEFGHJKMNPQRST", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, "Account Name", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, "someone@example.com", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, 1'700'000'000 + static_cast<std::int64_t>(i));
      sqlite3_bind_int64(insert, 6, 1'700'000'090);
      sqlite3_bind_int64(insert, 7, 90);
      sqlite3_bind_text(insert, 8, "a short comment about the session", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 9, 1);
      sqlite3_bind_text(insert, 10, "outgoing", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 11, "completed", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 12, "session_closed", -1, SQLITE_STATIC);
      must(sqlite3_step(insert), db);
    }
  }
  sqlite3_finalize(insert);
  must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
  return ms_since(start);
}

}  // namespace

int main() {
  const fs::path root = fs::current_path() / "lease_import_bench.work";
  // Clears whatever a run that ended early left behind, so that the stores and the fixture start
  // empty.
  fs::remove_all(root);
  fs::create_directories(root);
  // Becomes 1 only when an exception is caught; a missed target leaves it at 0.
  int status = 0;
  try {
    const auto [recover_ms, bare_ms] = measure_recovery(root);

    const auto store = new_local_store(root / "import");
    const std::uint64_t largest = write_fixture(root / "import" / "data");
    // The machine may be busy: each import runs kImportRuns times on a fresh database, the best run
    // counts. Peak RSS: the high-water mark is cleared before each import, growth over the RSS then.
    double raw_ms = 1e300;
    // A starting value far above a real run time, so the first run replaces it in std::min.
    double import_ms = 1e300;
    long peak_growth_kib = 0;
    for (int run = 0; run < kImportRuns; ++run) {
      // On the first pass there is no file yet; fs::remove then returns false and does not throw.
      fs::remove(root / "raw.db");
      raw_ms = std::min(raw_ms, raw_import(root / "import" / "data", root / "raw.db"));
      // Otherwise the open below would find the database filled by the pass before.
      fs::remove(store.database_path);
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      // Read after the reset and before the import, so memory the process already holds is not
      // counted as growth.
      const long base_kib = status_kib("VmRSS:");
      const auto start = Clock::now();
      // The returned object is not kept, so it is destroyed at the end of this statement and its
      // closing is part of the import time.
      open_local_database(store);
      import_ms = std::min(import_ms, ms_since(start));
      peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM:") - base_kib);
    }
    // Counts the rows of the last import: 999 x 50 = 49,950 from the small files plus those of the
    // large one, if none were lost.
    const std::size_t rows = list_all_history(store).size();

    std::printf(
        "lease_import recover_100_ms=%.1f bare_ms=%.1f import_ms=%.0f raw_ms=%.0f largest_mib=%.1f "
        "peak_rss_mib=%.1f\n",
        recover_ms, bare_ms, import_ms, raw_ms, static_cast<double>(largest) / (1 << 20),
        static_cast<double>(peak_growth_kib) / 1024);
    // Growth is in KiB and the file size in bytes, hence the factor 1024: 61,440 KiB over a file
    // of 62,914,560 bytes gives 1.00.
    std::printf("  targets: recovery/bare %.2f (< 1.5), import/raw %.2f (< 2), rss/largest %.2f (< 3); %zu rows\n",
                recover_ms / bare_ms, import_ms / raw_ms,
                static_cast<double>(peak_growth_kib) * 1024 / static_cast<double>(largest), rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lease_import_bench: %s\n", e.what());
    status = 1;
  }
  // Stands after the try block, so the folder is removed after a caught exception as well.
  fs::remove_all(root);
  return status;
}
