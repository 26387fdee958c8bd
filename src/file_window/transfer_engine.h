#pragma once

// The engine behind the File Transfer window. The window posts action objects with
// queue_transfer_action and draws copies taken with snapshot_transfer_state; it never talks to the
// file service. The engine thread lists folders and creates jobs; the runner thread copies them.

#include "common/channel.h"
#include "file_window/file_manager_client.h"
#include "file_window/transfer_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace loomview::file_window {

inline constexpr std::size_t kActionQueueCapacity = 128;
inline constexpr std::size_t kJobQueueCapacity = 128;
inline constexpr std::size_t kConflictReplyCapacity = 4;
inline constexpr std::size_t kMaxJobs = 200;
inline constexpr auto kEngineIdleTurn = std::chrono::seconds(2);

// Counts the engine's threads still running, so that a caller can wait for them to end.
class WorkerThreads {
 public:
  void started();
  void ended();
  bool wait_all_ended(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int running_ = 0;
};

struct TransferEngineHandle {
  Sender<nlohmann::json> actions;
  Sender<ConflictReply> conflict_replies;
  std::shared_ptr<SharedTransferState> state;
  // The engine holds a weak reference: once the window drops the handle, it ends at its next idle turn.
  std::shared_ptr<const int> liveness;
  std::shared_ptr<WorkerThreads> threads;
};

// Starts the engine and runner threads; the status starts as "Connecting…".
TransferEngineHandle start_transfer_worker(const FileSessionAddress& address);

// Window thread: never waits on the network. Conflict answers, pause, resume, cancel and selection
// are settled here; every other action goes to the engine, or shows "Action queue busy; retry".
void queue_transfer_action(const TransferEngineHandle& handle, const nlohmann::json& action);

// A copy of the whole state with each pane's root folders filled in; listings are shared pointers.
TransferState snapshot_transfer_state(const TransferEngineHandle& handle);

// The pane an action names: pane 1 for an unsigned integer other than 0, else pane 0.
std::size_t action_side(const nlohmann::json& action);

}  // namespace loomview::file_window
