// The local store's operations beside the bare SQLite work they consist of, on a database in the
// build folder (a real disk, not tmpfs) with 1,000 saved devices and 50 history rows each. Every
// store operation opens its own connection, so each figure includes an open; the bare figures do
// the same open by hand (sqlite3_open_v2, the time-out, three pragmas, the version read).

#include "bench/bench_support.h"
#include "bench/store_queries.h"
#include "store/library.h"
#include "store/local_database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace loomview::store;

// The benchmark names and printed labels carry these counts as text (1,000 devices, 1,000 x 50 =
// 50,000 history rows), so a change here means changing them too, along with the lookups in main.
constexpr int kDevices = 1000;
constexpr int kRowsPerDevice = 50;
// Each commit round uses up one of these rows, so there must be at least as many rows as rounds.
constexpr int kFinalizeRows = 300;  // also the rounds of the commit figures

// Resolved from the running executable through /proc, so the working directory does not matter.
// The whole folder is deleted before seeding and again at the end, so nothing else may be kept in
// it.
fs::path bench_folder() {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  return exe.parent_path() / "store_bench_data";
}

// Maps the file system's magic number to a name for the summary line. A number not listed is
// printed in hex, and a path that cannot be queried, such as a missing folder, gives "unknown".
std::string fs_name(const fs::path& p) {
  struct statfs s {};
  if (statfs(p.c_str(), &s) != 0) return "unknown";
  // The type of f_type differs between platforms and may be signed, so the cast keeps values such
  // as 0x9123683E, which have the top bit of 32 set, equal to their case labels.
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlay";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(s.f_type));
      return buf;
    }
  }
}

// The first call builds and fills the database, and later calls return the same store. A benchmark
// that calls it ahead of its loop keeps the seeding out of its time.
const LocalStore& store() {
  static const LocalStore s = [] {
    // Data left by a run that ended early would add to the counts the listing benchmarks check.
    fs::remove_all(bench_folder());
    LocalStore made = new_local_store(bench_folder());
    auto db = open_local_database(made);
    // One transaction covers all 51,300 inserts (1,000 + 50,000 + 300). As separate commits, each
    // would have to wait for the disk.
    write_transaction(db, [&] {
      auto dev = db.prepare("INSERT INTO devices(device_id,display_name,notes,created_at,updated_at) VALUES(?1,?2,'',?3,?3)");
      for (int d = 0; d < kDevices; ++d) {
        const DeviceId id = generate_device_id();
        // SQLite takes new bindings only on a statement that has been reset since its last step.
        dev.reset();
        dev.bind(1, id.text()).bind(2, "Device " + std::to_string(d)).bind(3, std::int64_t{1'700'000'000} + d);
        dev.run();
        for (int r = 0; r < kRowsPerDevice; ++r) {
          // Start times step by 100 s per device and 1 s per row, so they never collide: device 2,
          // row 3 starts at 1,700,000,203 and ends 50 s later, in line with the duration.
          // Designated initializers must follow the order of the fields in History.
          insert_history_row(db, History{.comment_pending = r % 2 == 0,
                                         .history_id = generate_device_id().text(),
                                         .device_id = id,
                                         .account_name = "bench",
                                         .account_email = "bench@example.test",
                                         .connected_at = *Timestamp::from_unix(1'700'000'000 + d * 100 + r),
                                         .disconnected_at = Timestamp::from_unix(1'700'000'050 + d * 100 + r),
                                         .duration_seconds = 50,
                                         .comment = "work done",
                                         .status = Status::completed,
                                         .disconnect_reason = "session_closed"});
        }
      }
      // Rows for the finalize case, each closed once.
      for (int i = 0; i < kFinalizeRows; ++i) {
        // The ids must match those measure_commits builds. These rows start earlier than all the
        // others, have no end time yet, and count towards the total that BM_ListHistory50000
        // expects.
        insert_history_row(db, History{.history_id = "FINALIZE" + std::to_string(i),
                                       .device_id = parse_device_id("123456789"),
                                       .connected_at = *Timestamp::from_unix(1'600'000'000 + i),
                                       .status = Status::active});
      }
    });
    return made;
  }();
  return s;
}

// SQLITE_ROW and SQLITE_DONE are normal results of a step, so they pass like SQLITE_OK. Without a
// connection to ask, the message comes from the code alone.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

// What every store operation pays before its own statements.
sqlite3* bare_open() {
  // The caller owns the returned handle and must close it.
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so only one thread at a time may use the
  // handle.
  check(sqlite3_open_v2(fs::absolute(store().database_path).c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr),
        db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* v = nullptr;
  // SQLite puts off reading the file until a statement needs it, so this read is part of the real
  // cost of an open.
  check(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &v, nullptr), db);
  check(sqlite3_step(v), db);
  benchmark::DoNotOptimize(sqlite3_column_int64(v, 0));
  sqlite3_finalize(v);
  // The synchronous and foreign_keys settings belong to the connection and not to the file, so
  // every open must set them again.
  check(sqlite3_exec(db, "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;", nullptr,
                     nullptr, nullptr),
        db);
  return db;
}

// Steps a statement through every row and touches each column, without building records.
void step_all(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      // The type is asked for first, because reading a column may convert its value. NULL goes
      // through the integer branch and reads as 0.
      if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
        benchmark::DoNotOptimize(sqlite3_column_text(s, c));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
      }
    }
  }
  // The loop also ends on an error, so this keeps a query that broke off early from passing as a
  // fast one.
  check(rc, db);
  sqlite3_finalize(s);
}

void BM_BareOpen(benchmark::State& state) {
  store();
  for (auto _ : state) sqlite3_close_v2(bare_open());
}

void BM_Open(benchmark::State& state) {
  for (auto _ : state) {
    auto db = open_local_database(store());
    benchmark::DoNotOptimize(db.handle());
  }
}

// SQLite skips the write of a row whose bytes do not change, so every commit here stores a new
// value: each one really reaches the disk.
void bare_commit(std::int64_t n) {
  // The open and the close are inside the figure, since a store operation pays for them too.
  sqlite3* db = bare_open();
  sqlite3_stmt* s = nullptr;
  // IMMEDIATE takes the write lock at once, so any wait for another writer happens here and not at
  // the insert.
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  // The first round inserts the row and later rounds update it.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO settings(key,value) VALUES('bench',?1) "
                           "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                           -1, &s, nullptr),
        db);
  sqlite3_bind_int64(s, 1, n);
  check(sqlite3_step(s), db);
  sqlite3_finalize(s);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
}

// Eleven settings, of which only the frame rate depends on n. It runs from 1 to 60 and wraps (n=59
// gives 60, n=60 gives 1), so two rounds in a row always differ and there is something to write.
std::vector<std::pair<std::string, std::string>> access_settings(int n) {
  return {
      {"access.mode", "ask"},
      {"access.controller_ids", "123456789\n987654321"},
      {"access.record_auto_sessions", "false"},
      {"access.recording_fps", std::to_string(n % 60 + 1)},
      {"recording.directory", "/tmp/recordings"},
      {"network.listen_port", "5900"},
      {"permissions.disable_keyboard", "false"},
      {"permissions.disable_mouse", "false"},
      {"permissions.disable_clipboard", "false"},
      {"permissions.disable_files", "false"},
      {"session.lock_after_disconnect", "false"},
  };
}

struct CommitFigures {
  double bare_commit_ms;
  double set_settings_11_ms;
  double finalize_ms;
};

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// for 300 rounds, index 150. The list must not be empty.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The disk's speed changes from moment to moment on a shared machine, so the three commits are
// measured in turn, round after round, and each figure is the median of its rounds.
CommitFigures measure_commits() {
  using clock = std::chrono::steady_clock;
  const DeviceId id = parse_device_id("123456789");
  std::vector<double> bare, settings, finalize;
  // The round number gives each of the three commits fresh work: a new value, a new frame rate and
  // a history row not yet finalized.
  for (int i = 0; i < kFinalizeRows; ++i) {
    auto t0 = clock::now();
    bare_commit(i);
    auto t1 = clock::now();
    set_settings(store(), access_settings(i));
    auto t2 = clock::now();
    finalize_session_record(store(), id, "FINALIZE" + std::to_string(i), 42, Status::completed, "session_closed");
    auto t3 = clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    bare.push_back(ms(t1 - t0));
    settings.push_back(ms(t2 - t1));
    finalize.push_back(ms(t3 - t2));
  }
  return {median_ms(bare), median_ms(settings), median_ms(finalize)};
}

// The connection is opened once, outside the loop, so this figure is the query alone. The store's
// listing opens one per call, which is why main adds the open time to the raw figure before
// setting a limit.
void BM_RawDevices(benchmark::State& state) {
  store();
  sqlite3* db = bare_open();
  for (auto _ : state) step_all(db, loomview::bench::kDevicesQuery);
  sqlite3_close_v2(db);
}

void BM_ListDevices1000(benchmark::State& state) {
  for (auto _ : state) {
    auto devices = list_saved_devices(store(), "");
    // A listing that loses or repeats rows must not report a time as if it had done the work.
    if (devices.size() != kDevices) state.SkipWithError("wrong device count");
    benchmark::DoNotOptimize(devices.data());
  }
}

void BM_RawHistory(benchmark::State& state) {
  store();
  sqlite3* db = bare_open();
  for (auto _ : state) step_all(db, loomview::bench::kHistoryQuery);
  sqlite3_close_v2(db);
}

void BM_ListHistory50000(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = list_all_history(store());
    // 1,000 x 50 + 300 = 50,300 rows. Finalizing changes rows without adding any.
    if (rows.size() != kDevices * kRowsPerDevice + kFinalizeRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows.data());
  }
}

// main looks the results up by these function names, so a rename must be made in both places.
BENCHMARK(BM_BareOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDevices1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListHistory50000)->Unit(benchmark::kMillisecond);

using loomview::bench::Collector;

// The limit itself counts as over. A NaN on either side also gives OVER, as the comparison is then
// false.
const char* verdict(double value, double limit) { return value < limit ? "ok" : "OVER"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  benchmark::Shutdown();
  const double bare_open = c.get("BM_BareOpen");
  const double open = c.get("BM_Open");
  // Run outside the benchmark library, which would time each operation in a block of its own
  // instead of in turn.
  const CommitFigures commits = measure_commits();
  const double bare_commit = commits.bare_commit_ms;
  const double settings = commits.set_settings_11_ms;
  const double finalize = commits.finalize_ms;
  const double raw_devices = c.get("BM_RawDevices");
  const double list_devices = c.get("BM_ListDevices1000");
  const double raw_history = c.get("BM_RawHistory");
  const double list_history = c.get("BM_ListHistory50000");
  // The folder must still exist here for its file system to be named.
  std::printf(
      "\nstore fs=%s bare_open_ms=%.3f open_ms=%.3f bare_commit_ms=%.3f set_settings_11_ms=%.3f finalize_ms=%.3f "
      "raw_devices_ms=%.3f list_devices_1000_ms=%.3f raw_history_ms=%.3f list_history_50000_ms=%.3f\n",
      fs_name(bench_folder()).c_str(), bare_open, open, bare_commit, settings, finalize, raw_devices, list_devices,
      raw_history, list_history);
  // The limit follows the raw query but stops at 20 ms: raw 4 and open 0.5 give 6.75, while raw 20
  // and open 0.5 would give 30.75 and are cut to 20.
  const double devices_limit = std::min(20.0, 1.5 * (raw_devices + open));
  // The verdicts are only printed; a missed limit does not change the exit code.
  std::printf(
      "store limits open<%.3f(%s) set_settings_11<%.3f(%s) finalize<%.3f(%s) list_devices_1000<%.3f(%s) "
      "list_history_50000<%.3f(%s)\n",
      2 * bare_open, verdict(open, 2 * bare_open), 1.5 * bare_commit, verdict(settings, 1.5 * bare_commit),
      1.5 * bare_commit, verdict(finalize, 1.5 * bare_commit), devices_limit, verdict(list_devices, devices_limit),
      2 * (raw_history + open), verdict(list_history, 2 * (raw_history + open)));
  fs::remove_all(bench_folder());
  return 0;
}
