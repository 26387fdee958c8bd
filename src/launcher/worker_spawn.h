#pragma once

// Starting the worker processes: the same executable with `session-worker` or `host-worker`, the
// request line written once into its input pipe, the child handed to its watcher. The launcher
// keeps the returned input pipe for as long as the session lives; dropping it stops the worker.
//
// A worker still alive a while after its pipe closed is killed, so that a hung worker cannot hold
// a session or the host slot for ever; its watcher then reports it as failed.

#include "launcher/action_queue.h"
#include "launcher/watchers.h"
#include "launcher/worker_records.h"
#include "platform/child_process.h"
#include "signaling/connections.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::launcher {

// Long enough for a host's wind-down, which may wait 30 s on the host service.
inline constexpr std::chrono::seconds kWorkerExitGrace{60};

inline constexpr std::string_view kViewerLabelEnv = "LOOMVIEW_VIEWER_LABEL";
inline constexpr std::string_view kRemotePlatformEnv = "ZELVAN_REMOTE_DEVICE_PLATFORM";
inline constexpr std::string_view kDefaultViewerName = "Remote computer";

struct WorkerSpawnOptions {
  // The program to start; by default the running executable. Tests start stand-ins.
  std::optional<std::filesystem::path> program;
  // How the exit guard waits out the grace period after the pipe closed; tests advance a clock.
  WatcherSleep sleep = real_sleep();
};

// "<saved name or Remote computer> (<ddd-ddd-ddd>)".
std::string viewer_label(const std::filesystem::path& data_dir, std::string_view remote_id);

// Starts a session worker for an accepted request and its watcher; returns its input pipe.
platform::OwnedFd spawn_session_worker(const std::filesystem::path& data_dir, const std::string& remote_id,
                                       signaling::ConnectionStatus status, const std::string& account_name,
                                       const std::string& account_email, const ActionSender& sender,
                                       const WorkerSpawnOptions& options = {});

// Starts the host worker with the accept path's request (its access key is the one the decision
// sends) and its watcher; returns its input pipe.
platform::OwnedFd spawn_host_worker(const HostRequest& request, const ActionSender& sender,
                                    const WorkerSpawnOptions& options = {});

// The session worker's whole output and exit: finished with the outcome written again, or failed
// with "Connection failed. Please try again." when it is not one Outcome document.
void watch_session_worker(platform::ChildProcess child, const std::string& session_id, const ActionSender& sender);

}  // namespace loomview::launcher
