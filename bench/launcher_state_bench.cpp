// The /state document's cost with 1,000 saved devices and 50,000 history rows, beside reading the
// same data from the database: bare is the store's two listing statements stepped through the
// SQLite C API (every column read), snapshot is the copy taken under the state lock, build is a
// snapshot and its JSON document. 200 runs each; p50 and p99.

#include "bench/store_queries.h"
#include "launcher/launcher_backend.h"
#include "launcher/records_json.h"
#include "store/library.h"
#include "store/local_database.h"
#include "store/sqlite.h"
#include "tests/support/temp_dir.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace loomview;
using namespace loomview::launcher;
using Steady = std::chrono::steady_clock;

// Three costs over the same rows are measured in turn on one thread: stepping the database,
// copying the launcher state, and copying it and writing it as JSON. No back end is started; main
// builds a handle by hand and loads its shared state straight from the store. The store must
// therefore be filled before the lists are loaded. Both limits are multiples of the bare median.
constexpr int kDevices = 1000;
constexpr int kHistory = 50000;
constexpr int kRuns = 200;

store::DeviceId remote_id(int i) { return store::parse_device_id(std::to_string(100'000'000 + i * 7919)); }

void fill(const store::LocalStore& s) {
  for (int i = 0; i < kDevices; ++i) store::save_device(s, remote_id(i), "Workstation " + std::to_string(i), "notes", false);
  auto db = store::open_local_database(s);
  // One transaction covers all the history rows, so 50,000 inserts share a single commit.
  store::write_transaction(db, [&] {
    for (int i = 0; i < kHistory; ++i) {
      // Rows go round the devices, 50 for each, while the start time rises by one second per row,
      // so neighbours in time belong to different devices.
      store::History h{.device_id = remote_id(i % kDevices)};
      h.history_id = store::generate_device_id().text();
      h.account_name = "Ann Example";
      h.account_email = "ann@example.org";
      h.connected_at = *store::Timestamp::from_unix(1'700'000'000 + i);
      h.disconnected_at = *store::Timestamp::from_unix(1'700'000'060 + i);
      h.duration_seconds = 60;
      h.comment = i % 4 == 0 ? "updated drivers; rebooted twice" : "";
      h.status = store::Status::completed;
      h.disconnect_reason = "session_closed";
      store::insert_history_row(db, h);
    }
  });
}

// Sums something from each column so that the reads yield a result. Text adds its length in bytes;
// other types add the lowest bit of their integer value, so 61 adds 1 and NULL adds 0.
std::size_t step_all(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        (void)sqlite3_column_text(st, c);
      } else {
        bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c) & 1);
      }
    }
  }
  sqlite3_finalize(st);
  return bytes;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The rank is rounded down: with 200 samples p50 reads index 99 (from 99.5) and p99 index 197
// (from 197.01). The vector must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  testing::TempDir dir;
  const store::LocalStore s = store::new_local_store(dir.path());
  fill(s);

  // The sender is default-made because nothing is submitted here; snapshots need just the shared
  // state.
  LauncherHandle handle{ActionSender(), std::make_shared<SharedState>()};
  // Filled without taking the mutex, as no other thread has been given this state.
  handle.shared->state.devices = store::list_saved_devices(s, "");
  handle.shared->state.history = store::list_all_history(s);

  sqlite3* db = nullptr;
  // Opened once for all the runs, so the bare figure includes preparing the statements but not
  // opening the database.
  sqlite3_open_v2(s.database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<double> bare, snap, build;
  std::size_t bytes = 0;
  // Writes to a volatile must be kept, so the compiler cannot drop the work whose results end up
  // here.
  volatile std::size_t sink = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Steady::now();
    sink = sink + step_all(db, bench::kDevicesQuery) + step_all(db, bench::kHistoryQuery);
    bare.push_back(ms(Steady::now() - t0));

    t0 = Steady::now();
    // This copy lives until the end of the pass, so freeing it falls outside both the snapshot and
    // the build time.
    LauncherState copy = snapshot_launcher_state(handle);
    snap.push_back(ms(Steady::now() - t0));
    sink = sink + copy.history.size();

    t0 = Steady::now();
    std::string out;
    // This snapshot is a temporary that dies with the statement, so the build time does include
    // freeing it.
    serialize_launcher_state(snapshot_launcher_state(handle), out);
    build.push_back(ms(Steady::now() - t0));
    bytes = out.size();
  }
  sqlite3_close(db);
  const double bare_p50 = pct(bare, 0.5);
  std::printf("launcher_state bytes=%zu bare_read_p50_ms=%.3f snapshot_p99_ms=%.3f build_p50_ms=%.3f build_p99_ms=%.3f\n",
              bytes, bare_p50, pct(snap, 0.99), pct(build, 0.5), pct(build, 0.99));
  // With a bare median of 100 ms the snapshot limit is 30 ms and the build limit 120 ms. A missed
  // limit is printed and the exit code stays 0.
  std::printf("limits: snapshot_p99 < 0.3 x bare = %.3f ms (%s), build_p99 < 1.2 x bare = %.3f ms (%s)\n",
              0.3 * bare_p50, pct(snap, 0.99) < 0.3 * bare_p50 ? "met" : "missed", 1.2 * bare_p50,
              pct(build, 0.99) < 1.2 * bare_p50 ? "met" : "missed");
  return 0;
}
