/*
 * Connects the threads that ask for file transfers with the worker that performs them. Commands
 * travel through a bounded queue, while cancellation, pause and the transfer switch are atomics in
 * a shared object, so they need no place in the queue. Status is kept in a record read and changed
 * here under the shared mutex. make_file_session hands one end of the queue to the worker and the
 * other to the session; cancelling a session raises a flag that nothing here lowers.
 */
#include "files/file_session.h"

#include "common/error.h"
#include "files/file_transfer_worker.h"
#include "platform/thread_name.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace loomview::files {

// The flag is set under the mutex, so a waiter cannot miss the wake-up between testing it and
// going to sleep.
void FileSessionShared::mark_worker_stopped() {
  std::lock_guard lock(stop_mutex_);
  worker_stopped_ = true;
  stop_cv_.notify_all();
}

bool FileSessionShared::wait_worker_stopped(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(stop_mutex_);
  return stop_cv_.wait_for(lock, limit, [&] { return worker_stopped_; });
}

WorkerFileSession::WorkerFileSession(Sender<QueuedCommand> commands, std::shared_ptr<FileSessionShared> shared)
    : commands_(std::move(commands)), shared_(std::move(shared)) {}

// cancelled is raised before the queue's sender is given up, so whoever sees the queue close can
// already see the cancellation.
WorkerFileSession::~WorkerFileSession() {
  cancel_file_session(*this);
  commands_.reset();
}

void WorkerFileSession::queue_peer_message(proto::FileTransferMessage message) {
  queue_file_command(*this, command::PeerMessage{std::move(message)});
}

// Works one way: false turns transfers off, and true changes nothing, so they cannot be turned
// back on through here.
void WorkerFileSession::set_transfer_enabled(bool enabled) {
  if (!enabled) shared_->transfer_switch.store(false);
}

bool WorkerFileSession::transfer_enabled() const { return shared_->transfer_switch.load(); }

void WorkerFileSession::cancel_session() { cancel_file_session(*this); }

bool WorkerFileSession::offer(FileCommand command) { return offer_locked(command); }

// The stamp ties the command to the generation current when it was queued. If that is 4 and a
// cancel makes it 5, the command can be recognised as older than the cancel. On failure the
// command is moved back to the caller.
bool WorkerFileSession::offer_locked(FileCommand& command) {
  QueuedCommand queued{std::move(command), shared_->generation.load()};
  const TrySend result = commands_.try_send(queued);
  if (result != TrySend::sent) command = std::move(queued.command);
  return result == TrySend::sent;
}

FileSessionParts make_file_session(Sender<proto::SessionMessage> outgoing, FileTransferOptions options, bool is_host,
                                   std::shared_ptr<const Clock> clock) {
  // The default clock is not ours to delete, so the shared_ptr gets a deleter that does nothing.
  if (!clock) clock = std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {});
  auto shared = std::make_shared<FileSessionShared>();
  shared->record.status = fmt::format("Receive folder: {}", options.receive_dir.string());
  shared->transfer_switch.store(options.transfer_enabled);
  auto queue = make_channel<QueuedCommand>(kFileCommandCapacity);
  FileSessionParts parts;
  parts.worker = std::make_unique<FileTransferWorker>(std::move(queue.receiver), std::move(options), shared,
                                                      std::move(outgoing), is_host, std::move(clock));
  parts.session = std::make_shared<WorkerFileSession>(std::move(queue.sender), std::move(shared));
  return parts;
}

WorkerFileSessionPtr start_file_session(Sender<proto::SessionMessage> outgoing, FileTransferOptions options,
                                        bool is_host, std::shared_ptr<const Clock> clock) {
  FileSessionParts parts = make_file_session(std::move(outgoing), std::move(options), is_host, std::move(clock));
  // The thread's copy keeps the worker alive until run() returns, as nobody joins the detached
  // thread.
  std::shared_ptr<FileTransferWorker> worker(std::move(parts.worker));
  try {
    std::thread thread([worker] {
      platform::name_current_thread("file-transfer");
      worker->run();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    throw Error(fmt::format("Cannot start the file-transfer thread: {}", e.what()));
  }
  return std::move(parts.session);
}

void queue_file_command(WorkerFileSession& session, FileCommand command) {
  // Cancel needs no place in the queue, so it works even when the queue is full; cancelled stays
  // false and the session can go on.
  if (std::holds_alternative<command::Cancel>(command)) {
    session.shared().generation.fetch_add(1);
    return;
  }
  if (!session.offer(std::move(command))) {
    std::lock_guard lock(session.shared().mutex);
    session.shared().record.status = std::string(kFileQueueBusy);
  }
}

// Claims the session under the mutex before offering the command, so two callers cannot both find
// busy false, and a refused offer drops the claim before the mutex is released. The returned
// revision is the one from before the transfer, for telling later updates from old state.
std::uint64_t start_file_transfer(WorkerFileSession& session, FileCommand command) {
  FileSessionShared& shared = session.shared();
  if (shared.cancelled.load()) throw Error(std::string(kFileSessionClosed));
  std::lock_guard lock(shared.mutex);
  FileSessionStatus& r = shared.record;
  if (r.busy) throw Error(std::string(kTransferAlreadyActive));
  const std::uint64_t before = r.revision;
  r.busy = true;
  r.conflict = false;
  r.queued = true;
  r.outcome = "active";
  r.bytes = 0;
  r.total = 0;
  shared.paused.store(false);
  if (!session.offer_locked(command)) {
    r.busy = false;
    r.queued = false;
    throw Error(std::string(kTransferQueueBusy));
  }
  return before;
}

// Hands the list over once: the next call gives nothing until a new list has been stored.
std::optional<std::vector<proto::FileEntry>> take_file_session_update(WorkerFileSession& session) {
  std::lock_guard lock(session.shared().mutex);
  return std::exchange(session.shared().record.shared_files, std::nullopt);
}

void cancel_file_session(WorkerFileSession& session) {
  session.shared().cancelled.store(true);
  session.shared().generation.fetch_add(1);
}

void set_file_session_paused(WorkerFileSession& session, bool paused) {
  if (session.shared().cancelled.load()) throw Error(std::string(kFileSessionClosed));
  session.shared().paused.store(paused);
}

nlohmann::json file_session_status(WorkerFileSession& session) {
  std::lock_guard lock(session.shared().mutex);
  const FileSessionStatus& r = session.shared().record;
  nlohmann::json remote = nullptr;
  if (r.remote) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : r.remote->entries) {
      entries.push_back({{"name", e.name()}, {"size", e.size()}, {"directory", e.is_directory()}});
    }
    remote = {{"path", r.remote->path}, {"error", r.remote->error}, {"truncated", r.remote->truncated},
              {"entries", std::move(entries)}};
  }
  return {{"status", r.status},
          {"busy", r.busy},
          {"paused", r.paused},
          {"revision", r.revision},
          {"conflict", r.conflict},
          {"browser_generation", r.browser_generation},
          {"bytes", r.bytes},
          {"total", r.total},
          {"outcome", r.outcome},
          {"closed", r.closed},
          {"remote", std::move(remote)}};
}

// A timeout gives up just the wait: the command is not withdrawn from the queue. The result holds
// either an error text, thrown as Error, or the response.
proto::FileOperationResponse run_remote_file_operation(WorkerFileSession& session,
                                                       proto::FileOperationRequest request,
                                                       std::chrono::steady_clock::duration wait) {
  if (session.shared().cancelled.load()) throw Error(std::string(kFileSessionClosed));
  auto reply = make_channel<OperationResult>(1);
  if (!session.offer(command::RemoteOperation{std::move(reply.sender), std::move(request)})) {
    throw Error(std::string(kFileServiceBusy));
  }
  auto [status, result] = reply.receiver.receive_for(wait);
  if (status != ReceiveStatus::value || !result) throw Error(std::string(kRemoteOperationLost));
  if (auto* text = std::get_if<std::string>(&*result)) throw Error(*text);
  return std::get<proto::FileOperationResponse>(std::move(*result));
}

}  // namespace loomview::files
