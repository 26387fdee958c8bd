#pragma once

// Threads that wait for what the launcher worker thread must never wait for: a worker process's
// output and exit, and in a worker the byte or end of input that orders it to stop. Each reports by
// queueing an internal action, waiting for room.

#include "common/buffered_input.h"
#include "common/one_shot.h"
#include "launcher/action_queue.h"
#include "platform/child_process.h"
#include "signaling/signaling_client.h"

#include <chrono>
#include <functional>

#include <cstddef>
#include <string>
#include <string_view>

namespace loomview::launcher {

inline constexpr std::size_t kHostLineLimit = 65536;
inline constexpr std::size_t kSessionOutputLimit = 1024 * 1024;

inline constexpr std::string_view kHostExitedEarly =
    "Host exited before reporting readiness. Check the listening address.";
inline constexpr std::string_view kSessionFailed = "Connection failed. Please try again.";

// The host worker's first line as host_status (its output pipe must be present), then its exit as
// host_stopped "completed" or "failed". Output after the first line is read and dropped, so the
// worker never blocks on a full pipe; the child is reaped before this returns.
void watch_host_worker(platform::ChildProcess child, const ActionSender& sender);

// What watch_host_worker reports as host_status for a first line read through input. Reads at most
// one line of up to kHostLineLimit bytes.
std::string read_host_status_line(BufferedInput& input);

// Reads one byte through input (a buffered byte counts); whatever comes, a byte, the end or a
// failure, fires stop. A byte is the launcher's Disconnect: by_byte fires first then, so whoever
// sees stop can tell the user's own end from a launcher that went away.
void watch_worker_input(BufferedInput& input, const OneShot& stop, const OneShot& by_byte);

// How a polling watcher waits between its calls; tests pass one that advances a manual clock.
using WatcherSleep = std::function<void(std::chrono::milliseconds)>;
WatcherSleep real_sleep();

inline constexpr int kSocialLoginPolls = 120;
inline constexpr int kAcceptancePolls = 125;
inline constexpr int kEstablishedPolls = 60;

// Every second, at most 120 times: social_complete with the account as JSON, or failed.
void wait_for_social_login(const ActionSender& sender, signaling::SignalingClient client, const std::string& flow_id,
                           const WatcherSleep& sleep = real_sleep());

// Every 500 ms, at most 125 times: connection_status with the first status that no longer waits,
// or failed.
void await_connection_acceptance(const ActionSender& sender, const signaling::SignalingClient& client,
                                 const std::string& session_id, const std::string& remote_id,
                                 const WatcherSleep& sleep = real_sleep());

// Every 500 ms, at most 60 times: connected once the session is established; nothing when it
// failed, was disconnected or never got there.
void await_session_established(const ActionSender& sender, const signaling::SignalingClient& client,
                               const std::string& session_id, const WatcherSleep& sleep = real_sleep());

// Tells the server that the controller withdrew the request; a failure is ignored.
void cancel_connection_request(const signaling::SignalingClient& client, const std::string& session_id);

// Starts a detached thread running body; throws Error when the thread cannot start.
template <typename F>
void start_watcher(F&& body);

// Collects a child's whole output up to limit bytes; the rest is read and dropped. Sets overflow
// when anything was dropped.
std::string collect_output(int fd, std::size_t limit, bool& overflow);

}  // namespace loomview::launcher

#include <system_error>
#include <thread>

#include "common/error.h"

namespace loomview::launcher {

template <typename F>
void start_watcher(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    throw Error(std::string("Cannot start a watcher thread: ") + e.what());
  }
}

}  // namespace loomview::launcher
