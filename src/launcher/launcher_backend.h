#pragma once

// The launcher back end as its front ends see it: the shared state behind its one lock, the
// handle that reaches it, and the start of the worker thread that owns everything else.

#include "common/clock.h"
#include "launcher/action_queue.h"
#include "launcher/activity_report_seam.h"
#include "launcher/launcher_state.h"
#include "platform/clipboard.h"
#include "platform/machine_id.h"
#include "platform/shell.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace loomview::launcher {

inline constexpr std::string_view kLauncherBusy = "Launcher busy; retry the action";
inline constexpr std::string_view kCannotStartWorker = "Cannot start the launcher worker thread";

// The state with the lock that guards it; freed with its last holder.
struct SharedState {
  std::mutex mutex;
  LauncherState state;
  // Counts the actions the worker thread has carried out; `changed` is notified with each, so a
  // submitter can wait for its action without a revision of its own.
  std::uint64_t actions_carried_out = 0;
  std::condition_variable changed;
};

struct LauncherHandle {
  ActionSender sender;
  std::shared_ptr<SharedState> shared;
};

// A copy taken under the lock.
LauncherState snapshot_launcher_state(const LauncherHandle& handle);

// The front ends' way in. Never waits: a full (or closed) queue drops the action and says so in
// the status line, leaving the revision as it was. The action is never automatic.
void submit_launcher_action(const LauncherHandle& handle, Action action);

// The hosted session is over. Takes the locked state.
void clear_hosting_state(LauncherState& state);

// What the back end uses of the world; the defaults are the real ones.
struct BackendOptions {
  const Clock* clock = &system_clock();
  // Opens the desktop clipboard on first use.
  std::function<std::unique_ptr<platform::Clipboard>()> open_clipboard = [] { return platform::open_system_clipboard(); };
  // Binds the stored sign-in to this machine; none: the real machine.
  platform::MachineIdentity* machine = nullptr;
  // Writes the connection-history report for `analytics`; empty: the action fails.
  ActivityReportExporter export_activity_report;
  // Opens addresses and files and locks the session; none: the desktop's.
  platform::Shell* shell = nullptr;
  // The program the workers run; none: this executable.
  std::optional<std::filesystem::path> worker_program;
};

// Creates the state and the queue and starts the worker thread, which loads and then runs the
// status loop for the life of the process. Returns without waiting for the load. Throws Error
// "Cannot start the launcher worker thread" when the thread cannot start.
LauncherHandle start_launcher_backend(const std::filesystem::path& data_dir, BackendOptions options = {});

}  // namespace loomview::launcher
