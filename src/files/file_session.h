#pragma once

// The file session of one remote session. The session's message handling and the file manager never
// touch the file exchange themselves: they queue commands for the session's "file-transfer" worker
// and read the shared status record it keeps.

#include "common/channel.h"
#include "common/clock.h"
#include "files/file_transfer_options.h"
#include "proto/session_message.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace loomview::files {

inline constexpr std::string_view kFileQueueBusy = "File queue busy; retry the action";
inline constexpr std::string_view kTransferQueueBusy = "File queue busy; retry";
inline constexpr std::string_view kFileServiceBusy = "File service busy; retry";
inline constexpr std::string_view kFileSessionClosed = "File session has closed";
inline constexpr std::string_view kTransferAlreadyActive = "A transfer is already active";
inline constexpr std::string_view kRemoteOperationLost = "Remote file operation timed out or session closed";
inline constexpr std::string_view kConnectionLostStatus =
    "Connection lost. Reconnect and reopen File Transfer. Partial files are removed.";

inline constexpr std::size_t kFileCommandCapacity = 32;
inline constexpr std::chrono::seconds kRemoteOperationWait{65};

// The file session of one remote session, as the session's message handling sees it: it hands the
// peer's file messages to the session's file worker and holds the switch that allows transfers.
class FileSession {
 public:
  virtual ~FileSession() = default;

  // Posts the peer's message to the worker as a peer-message command, without waiting. A full queue
  // drops it and the session's status text becomes kFileQueueBusy.
  virtual void queue_peer_message(proto::FileTransferMessage message) = 0;

  // With the switch off the worker refuses every peer message (transfers, listings, browsing and
  // file operations alike) with "File transfer is disabled". It can only be turned off for good.
  virtual void set_transfer_enabled(bool enabled) = 0;
  virtual bool transfer_enabled() const = 0;

  // The session has ended: the worker stops at its next check and deletes a part file.
  virtual void cancel_session() = 0;
};

using FileSessionPtr = std::shared_ptr<FileSession>;

inline void queue_file_command(FileSession& session, proto::FileTransferMessage message) {
  session.queue_peer_message(std::move(message));
}

// The latest accepted browse response.
struct BrowseResult {
  std::string path;
  std::vector<proto::FileEntry> entries;
  std::string error;
  bool truncated = false;
};

// The status record shared by the worker, the session's loop and the file manager.
struct FileSessionStatus {
  std::string status;
  std::string outcome;
  std::optional<std::vector<proto::FileEntry>> shared_files;
  std::optional<BrowseResult> remote;
  std::uint64_t revision = 0;
  std::uint64_t browser_generation = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  bool busy = false;
  bool conflict = false;
  bool closed = false;
  bool queued = false;
  bool paused = false;
};

// What a waiting remote operation receives: the peer's response, or an error text.
using OperationResult = std::variant<proto::FileOperationResponse, std::string>;

namespace command {
struct RemoteOperation {
  Sender<OperationResult> reply;  // a channel of one
  proto::FileOperationRequest request;
};
struct Copy {
  std::filesystem::path local_folder;
  std::string remote_directory;
  std::string source_name;
  std::string target_name;
  bool upload = false;
  bool replace = false;
};
struct SendFile {
  std::filesystem::path path;
};
struct SendFileTo {
  std::filesystem::path path;
  std::string remote_directory;
  bool replace = false;
};
struct Download {
  std::string file_name;
  std::string remote_directory;
  std::filesystem::path local_folder;
  bool replace = false;
};
struct Browse {
  std::string directory;
  std::vector<std::string> reveal;
};
struct RequestSharedFile {
  std::string file_name;
};
struct ListSharedFiles {};
struct PeerMessage {
  proto::FileTransferMessage message;
};
struct SetReceiveFolder {
  std::filesystem::path path;
};
struct Cancel {};
}  // namespace command

using FileCommand =
    std::variant<command::RemoteOperation, command::Copy, command::SendFile, command::SendFileTo, command::Download,
                 command::Browse, command::RequestSharedFile, command::ListSharedFiles, command::PeerMessage,
                 command::SetReceiveFolder, command::Cancel>;

// A command with the generation that was current when it was queued.
struct QueuedCommand {
  FileCommand command;
  std::uint64_t generation = 0;
};

// What the handle and the worker share. The record has its own mutex, held only for one read or
// read-modify-write at a time (start_file_transfer also holds it while it offers its command).
struct FileSessionShared {
  std::mutex mutex;
  FileSessionStatus record;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> transfer_switch{true};  // turned off for good by set_transfer_enabled(false)

  // Fired by the worker thread as its very last step, after the part file and the channel went.
  void mark_worker_stopped();
  // For tests and the tools: true once the worker has stopped.
  bool wait_worker_stopped(std::chrono::steady_clock::duration limit);

 private:
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool worker_stopped_ = false;
};

class FileTransferWorker;

// The handle. The session keeps one and shares it with its file manager; dropping the last one
// cancels the session and releases the queue.
class WorkerFileSession final : public FileSession {
 public:
  WorkerFileSession(Sender<QueuedCommand> commands, std::shared_ptr<FileSessionShared> shared);
  ~WorkerFileSession() override;
  WorkerFileSession(const WorkerFileSession&) = delete;
  WorkerFileSession& operator=(const WorkerFileSession&) = delete;

  void queue_peer_message(proto::FileTransferMessage message) override;
  void set_transfer_enabled(bool enabled) override;
  bool transfer_enabled() const override;
  void cancel_session() override;

  FileSessionShared& shared() const { return *shared_; }
  const std::shared_ptr<FileSessionShared>& shared_ptr() const { return shared_; }

  // Offers without waiting; false when the queue is full or the worker has gone.
  bool offer(FileCommand command);
  // Under the record's lock (start_file_transfer).
  bool offer_locked(FileCommand& command);

 private:
  Sender<QueuedCommand> commands_;
  std::shared_ptr<FileSessionShared> shared_;
};

using WorkerFileSessionPtr = std::shared_ptr<WorkerFileSession>;

// A session and its worker, not yet running: start_file_session runs the worker on its own thread;
// tests drive its passes themselves.
struct FileSessionParts {
  WorkerFileSessionPtr session;
  std::unique_ptr<FileTransferWorker> worker;
};

FileSessionParts make_file_session(Sender<proto::SessionMessage> outgoing, FileTransferOptions options, bool is_host,
                                   std::shared_ptr<const Clock> clock = nullptr);

// Starts the "file-transfer" thread (detached). Throws Error when the thread cannot start.
WorkerFileSessionPtr start_file_session(Sender<proto::SessionMessage> outgoing, FileTransferOptions options,
                                        bool is_host, std::shared_ptr<const Clock> clock = nullptr);

// Never blocks. Cancel only moves the generation on; any other command that does not fit sets the
// status text kFileQueueBusy.
void queue_file_command(WorkerFileSession& session, FileCommand command);

// Copy, SendFileTo or Download: returns the revision from before the command ran. Throws Error
// "File session has closed", "A transfer is already active" or "File queue busy; retry".
std::uint64_t start_file_transfer(WorkerFileSession& session, FileCommand command);

// The shared-file list of the latest listing, taken out of the record.
std::optional<std::vector<proto::FileEntry>> take_file_session_update(WorkerFileSession& session);

void cancel_file_session(WorkerFileSession& session);

// Throws Error "File session has closed" once cancelled.
void set_file_session_paused(WorkerFileSession& session, bool paused);

// One consistent snapshot of the record as JSON.
nlohmann::json file_session_status(WorkerFileSession& session);

// Blocks the calling thread for the peer's answer, at most kRemoteOperationWait. Throws Error.
proto::FileOperationResponse run_remote_file_operation(WorkerFileSession& session,
                                                       proto::FileOperationRequest request,
                                                       std::chrono::steady_clock::duration wait = kRemoteOperationWait);

}  // namespace loomview::files
