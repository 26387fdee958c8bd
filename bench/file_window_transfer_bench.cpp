// Driver for bench/file_window_transfer.sh against the session URL of `file_peer --file-manager`:
//
//   file_window_transfer_bench engine URL LOCAL_FOLDER REMOTE_FOLDER NAME
//     the File Transfer engine copies LOCAL_FOLDER/NAME (a file or a folder) into REMOTE_FOLDER,
//     as the window would: both panes browsed, the item selected, "copy" queued;
//   file_window_transfer_bench bare URL LOCAL_FOLDER REMOTE_FOLDER
//     each file of LOCAL_FOLDER in turn by POST /api "copy", then "status" without sleeping until
//     that copy's outcome is in.
//
// Prints "seconds=S files=N" for the copy alone; exits 1 when a copy did not complete.

#include "file_window/file_manager_client.h"
#include "file_window/listing.h"
#include "file_window/transfer_engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace loomview::file_window;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The limit for each single wait, not for the whole run.
constexpr auto kWait = std::chrono::minutes(30);

// Polls a fresh snapshot about every millisecond until done accepts it, and returns false once
// kWait has passed. A measured end can therefore be late by about one polling step.
bool wait(const TransferEngineHandle& h, const std::function<bool(const TransferState&)>& done) {
  const auto until = Clock::now() + kWait;
  while (Clock::now() < until) {
    if (done(snapshot_transfer_state(h))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Queues the browse and waits for its result; pane 0 is local, pane 1 remote. The generation is
// read before queuing, so a listing that was already there can't be taken for the new one. Returns
// false on a timeout or when the pane reports an error.
bool browse(const TransferEngineHandle& h, std::size_t pane, const std::string& path) {
  const auto before = snapshot_transfer_state(h).panes[pane].generation;
  queue_transfer_action(h, {{"action", "browse"}, {"side", pane}, {"path", path}});
  return wait(h, [&](const TransferState& s) { return s.panes[pane].generation > before && !s.panes[pane].loading; }) &&
         snapshot_transfer_state(h).panes[pane].error.empty();
}

int run_engine(const FileSessionAddress& address, const std::string& local, const std::string& remote,
               const std::string& name) {
  const TransferEngineHandle h = start_transfer_worker(address);
  // Both panes listed, or the start-up failed with its text.
  wait(h, [](const TransferState& s) {
    // A status that is neither connecting nor ready is taken as a failed start, which ends the
    // wait without the full time-out.
    return (s.panes[1].generation > 0 && !s.panes[1].loading) ||
           (s.status != kStatusConnecting && s.status != kStatusReady);
  });
  // The result of the wait is ignored, because the status tells whether the start succeeded.
  if (const auto s = snapshot_transfer_state(h); s.status != kStatusReady) {
    std::cerr << "engine start: " << s.status << '\n';
    return 1;
  }
  if (!browse(h, 0, local) || !browse(h, 1, remote)) {
    std::cerr << "browse failed: " << snapshot_transfer_state(h).status << '\n';
    return 1;
  }
  // The index and the generation sent with the selection must come from the same listing, so both
  // are taken from this one snapshot. It also keeps the entries alive while the iterator points
  // into them.
  const auto s = snapshot_transfer_state(h);
  const auto& entries = *s.panes[0].entries;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
  if (it == entries.end()) {
    std::cerr << name << " not listed\n";
    return 1;
  }
  queue_transfer_action(h, {{"action", "select"},
                            {"side", 0},
                            {"generation", s.panes[0].generation},
                            {"indices", {static_cast<std::size_t>(it - entries.begin())}}});
  // Starts after browsing and selecting, so only the copy is timed, from queuing to its seen end.
  const auto started = Clock::now();
  queue_transfer_action(h, {{"action", "copy"}, {"side", 0}});
  TransferJob job;
  const bool ended = wait(h, [&](const TransferState& now) {
    // Right after queuing, the job may not be in the list yet, so an empty list means keep
    // waiting. Only the last job is looked at, as this run queues just one.
    if (now.jobs.empty() || is_active_job_state(now.jobs.back().state)) return false;
    job = now.jobs.back();
    return true;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!ended || job.state != "Completed") {
    std::cerr << "engine copy: " << job.state << ": " << job.message << '\n';
    return 1;
  }
  // Counts the one queued item, so a folder also prints files=1.
  std::printf("seconds=%.3f files=1\n", seconds);
  return 0;
}

// Copies the regular files directly inside the folder, one at a time, and skips subfolders. The
// first copy that doesn't complete ends the run with 1.
int run_bare(const FileSessionAddress& address, const std::string& local, const std::string& remote) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order; sorting gives each run the same sequence.
  std::sort(names.begin(), names.end());
  const auto started = Clock::now();
  for (const auto& name : names) {
    const auto queued = exchange_file_manager(address, {{"action", "copy"},
                                                        {"remote", false},
                                                        {"path", local},
                                                        {"directory", remote},
                                                        {"name", name},
                                                        {"target", name},
                                                        {"replace", false}});
    // The revision in the reply to the copy request is the mark that a later status must pass.
    // With 7 here, an idle status still at 7 is ignored, since its outcome may belong to the copy
    // before, and an idle one at 8 is accepted.
    const auto revision = reply_u64(queued, "revision").value_or(0);
    for (;;) {
      const auto status = exchange_file_manager(address, {{"action", "status"}});
      // Both conditions matter: not busy alone could be seen before the copy is reflected in the
      // status, and a newer revision alone could come while it is still running. There is no
      // sleep, so polling adds no idle time to the result.
      if (reply_bool(status, "busy") || reply_u64(status, "revision").value_or(0) <= revision) continue;
      if (reply_text(status, "outcome") != "completed") {
        std::cerr << name << ": " << reply_text(status, "status") << '\n';
        return 1;
      }
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("seconds=%.3f files=%zu\n", seconds, names.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Done once, before either mode uses the client.
  init_file_manager_client();
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // The mode word counts as an argument, so engine needs five and bare four. Any other
    // combination falls through to the usage text and exit code 2, while an exception from parsing
    // or from a run gives 1.
    if (args.size() == 5 && args[0] == "engine") {
      return run_engine(parse_file_session_url(args[1]), args[2], args[3], args[4]);
    }
    if (args.size() == 4 && args[0] == "bare") return run_bare(parse_file_session_url(args[1]), args[2], args[3]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: file_window_transfer_bench (engine URL LOCAL REMOTE NAME | bare URL LOCAL REMOTE)\n";
  return 2;
}
