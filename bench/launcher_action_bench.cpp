// The `save` action with 1,000 saved devices: from submitting it to the launcher back end until
// the worker thread has carried it out (stored, listed again, published with a new revision),
// beside the bare store work it stands on: one connection opened, the device inserted and
// committed, the device listing stepped through. 100 runs each; p50 and p99.

#include "bench/store_queries.h"
#include "launcher/launcher_backend.h"
#include "store/library.h"
#include "store/local_database.h"
#include "store/sqlite.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace loomview;
using namespace loomview::launcher;
using Steady = std::chrono::steady_clock;

// Saves through the launcher are timed in alternation with hand-written inserts, one of each per
// pass, so that both samples see the same machine load. The launcher and the bare statements each
// have their own filled store and don't wait for each other's database. A save spans two threads:
// the main thread notes a counter under the shared mutex, submits the action, then sleeps on the
// condition variable until the counter has risen. The counter must be noted before the submission,
// since a later reading could already include the save.
constexpr int kDevices = 1000;
constexpr int kRuns = 100;

// The step keeps the ids distinct and nine digits long: index 0 gives 100000000, index 1 gives
// 100007919, and the last one used, 1099, gives 108702981.
std::string remote_id(int i) { return std::to_string(100'000'000 + i * 7919); }

void fill(const store::LocalStore& s) {
  for (int i = 0; i < kDevices; ++i) {
    store::save_device(s, store::parse_device_id(remote_id(i)), "Workstation " + std::to_string(i), "notes", false);
  }
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The cast rounds the rank down:
// with 100 samples p50 reads index 49 (from 49.5) and p99 index 98 (from 98.01). The vector must
// not be empty, because size() - 1 would wrap.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Returns after 60 seconds even if the status never became Ready, so a return alone does not prove
// readiness.
void await_ready(const LauncherHandle& handle) {
  const auto deadline = Steady::now() + std::chrono::seconds(60);
  while (snapshot_launcher_state(handle).status != "Ready" && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  testing::TempDir dir;
  // Every signaling call of the status loop stays on loopback.
  testing::SignalingDouble server;
  // Both variables have to be in place before the back end starts below.
  testing::ScopedEnv origin("LOOMVIEW_SIGNALING_URL", server.origin());
  testing::ScopedEnv keys("XDG_DATA_HOME", (dir.path() / "xdg").string());

  const std::filesystem::path launcher_dir = dir.path() / "launcher";
  const std::filesystem::path bare_dir = dir.path() / "bare";
  fill(store::new_local_store(launcher_dir));
  const store::LocalStore bare_store = store::new_local_store(bare_dir);
  fill(bare_store);

  LauncherHandle handle = start_launcher_backend(launcher_dir);
  await_ready(handle);

  std::vector<double> save, bare;
  std::uint64_t revision_growth = 0;
  for (int i = 0; i < kRuns; ++i) {
    Action a = internal_action("save");
    // Indexes 1000 to 1099 follow on from those used by fill(), so no run reuses a saved id.
    a.id = remote_id(kDevices + i);
    a.name = "New workstation " + std::to_string(i);
    std::uint64_t done = 0;
    std::uint64_t revision = 0;
    {
      std::lock_guard lock(handle.shared->mutex);
      done = handle.shared->actions_carried_out;
      revision = handle.shared->state.revision;
    }
    auto t0 = Steady::now();
    submit_launcher_action(handle, std::move(a));
    {
      std::unique_lock lock(handle.shared->mutex);
      // The predicate is tested before sleeping, so a save that finished before this lock was
      // taken is not missed, and a wakeup for another change goes back to waiting.
      handle.shared->changed.wait(lock, [&] { return handle.shared->actions_carried_out > done; });
      revision_growth += handle.shared->state.revision - revision;
    }
    save.push_back(ms(Steady::now() - t0));

    t0 = Steady::now();
    {
      // The enclosing block ends before the clock is read, so the destructors of the statement and
      // the connection fall inside the bare time.
      store::sqlite::Database db = store::open_local_database(bare_store);
      store::write_transaction(db, [&] {
        // ?4 stands twice in the list, so one bound time fills both created_at and updated_at.
        db.prepare("INSERT INTO devices(device_id,display_name,notes,created_at,updated_at) VALUES(?1,?2,?3,?4,?4)")
            .bind(1, remote_id(kDevices + i))
            .bind(2, "New workstation " + std::to_string(i))
            .bind(3, "")
            .bind(4, std::int64_t{1'700'000'000})
            .run();
      });
      store::sqlite::Statement list = db.prepare(bench::kDevicesQuery);
      while (list.step()) {
      }
    }
    bare.push_back(ms(Steady::now() - t0));
  }
  const std::size_t listed = snapshot_launcher_state(handle).devices.size();
  const double save_p50 = pct(save, 0.5);
  const double bare_p50 = pct(bare, 0.5);
  std::printf("launcher_action devices=%zu save_p50_ms=%.3f save_p99_ms=%.3f bare_p50_ms=%.3f revisions_per_save=%.1f\n",
              listed, save_p50, pct(save, 0.99), bare_p50, static_cast<double>(revision_growth) / kRuns);
  std::printf("limit: save_p50 < 1.5 x bare = %.3f ms (%s)\n", 1.5 * bare_p50, save_p50 < 1.5 * bare_p50 ? "met" : "missed");
  // The worker thread runs for the life of the process.
  std::fflush(stdout);
  // Ends without running destructors, so nothing the worker may still use is torn down under it.
  // _Exit need not flush stdio, hence the flush just before.
  std::_Exit(0);
}
