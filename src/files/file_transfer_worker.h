#pragma once

// The "file-transfer" worker of a file session and its driver. Each pass announces pause changes,
// times out a stuck transfer, moves waiting messages into the session's outgoing channel as far as
// it takes them, waits at most 20 ms for one command and runs it. It never waits on the session's
// channel: what does not fit stays in its own queue, and more than 32 waiting messages mean the
// peer has stopped reading.

#include "files/file_exchange.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace loomview::files {

inline constexpr std::chrono::milliseconds kCommandWait{20};
inline constexpr std::chrono::seconds kTransferTimeout{60};
inline constexpr std::size_t kStalledQueue = 32;
inline constexpr std::size_t kMaxPendingOperations = 32;
inline constexpr std::chrono::seconds kOperationMaxAge{64};

inline constexpr std::string_view kCancelledLocally = "Cancelled locally";
inline constexpr std::string_view kTransferTimedOut = "Transfer timed out";
inline constexpr std::string_view kTransportStalled = "File transport stalled";
inline constexpr std::string_view kTooManyOperations = "Too many file operations";
inline constexpr std::string_view kNoLocalFolder = "Local destination folder does not exist";
inline constexpr std::string_view kReceiveFolderBusy = "Cannot change receive folder during a transfer";

class FileTransferWorker {
 public:
  FileTransferWorker(Receiver<QueuedCommand> commands, FileTransferOptions options,
                     std::shared_ptr<FileSessionShared> shared, Sender<proto::SessionMessage> outgoing, bool is_host,
                     std::shared_ptr<const Clock> clock);
  ~FileTransferWorker();
  FileTransferWorker(const FileTransferWorker&) = delete;
  FileTransferWorker& operator=(const FileTransferWorker&) = delete;

  // One pass; false once the worker has stopped and written its final state.
  bool pass(std::chrono::steady_clock::duration wait = kCommandWait);
  // Passes until the worker stops.
  void run();
  // The final state: nothing more is sent, the exchange state (and a part file) is dropped, the
  // outgoing channel released.
  void stop();

  bool stopped() const { return stopped_; }
  std::size_t waiting_messages() const { return outgoing_queue_.size(); }
  std::size_t pending_commands() const { return commands_.size(); }
  FileExchangeState& state() { return *state_; }

 private:
  void append(Messages messages);
  bool send_waiting();  // false: the outgoing channel is closed
  void run_command(QueuedCommand queued);

  Receiver<QueuedCommand> commands_;
  std::shared_ptr<FileSessionShared> shared_;
  Sender<proto::SessionMessage> outgoing_;
  std::optional<FileExchangeState> state_;
  std::deque<proto::FileTransferMessage> outgoing_queue_;
  std::uint64_t last_generation_ = 0;
  std::optional<std::pair<std::string, bool>> last_pause_sent_;
  bool stopped_ = false;
};

// The worker's body on its thread.
void run_file_transfer_worker(FileTransferWorker& worker);

// The driver: one command, and what to send the peer. Throws Error.
Messages run_file_session(FileExchangeState& state, FileCommand command, const CancelProbe& probe);

// Makes file the active outgoing transfer in phase 0; the reply is its offer.
Messages begin_outgoing_transfer(FileExchangeState& state, std::string id, OutgoingFile file);
// Reads the next chunk; the reply is that chunk. A read error ends the transfer and is thrown.
Messages send_next_chunk(FileExchangeState& state, std::string id, OutgoingFile file);
// The same for a transfer under way, taking the chunk it has read ahead.
Messages send_next_chunk(FileExchangeState& state, OutgoingTransfer transfer);
// While a chunk waits for its acknowledgement, reads the next one, so that the acknowledgement is
// answered without a read on the way.
void read_next_chunk_ahead(FileExchangeState& state);
// The local end of a transfer; the cancel for the peer when there was one.
Messages end_file_transfer(FileExchangeState& state, std::string_view reason);
// Logs the text and shows it.
void set_file_status(FileExchangeState& state, std::string text);
void set_file_progress(FileSessionShared& shared, std::string_view label, std::string_view name, std::uint64_t done,
                       std::uint64_t total);
// "file-" and 32 lower-case hexadecimal digits from the secure random generator.
std::string new_transfer_id();
// Without waiting; a waiter that has gone is ignored.
void deliver_operation_result(PendingOperation& operation, OperationResult result);

}  // namespace loomview::files
