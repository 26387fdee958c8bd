#pragma once

// The file exchange of one session: every file message of the peer is checked against the
// session's exchange state, changes it and the shared status record, and is answered with at most
// one message. One transfer at a time, in either direction, one 64 KiB chunk in flight.

#include "common/clock.h"
#include "common/error.h"
#include "files/file_session.h"
#include "files/transfer_file.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace loomview::files {

inline constexpr std::string_view kTransferDisabled = "File transfer is disabled";
inline constexpr std::string_view kUnrequestedFile = "Unrequested incoming file";
inline constexpr std::string_view kNoShareDir = "Host has not configured --share-dir";
inline constexpr std::string_view kTooManyListed = "Too many listed files";
inline constexpr std::string_view kListedTooLarge = "Listed file is too large";
inline constexpr std::string_view kNoMatchingTransfer = "No matching active transfer";
inline constexpr std::string_view kNotYetAccepted = "Transfer not yet accepted";
inline constexpr std::string_view kUnexpectedAck = "Unexpected chunk acknowledgement";
inline constexpr std::string_view kPeerDidNotVerify = "Peer did not verify completed file";
inline constexpr std::string_view kUnexpectedPhase = "Unexpected message for transfer phase";

inline constexpr std::size_t kMaxListedFiles = 100;

// The sending side: 0 offered, 1 a chunk that is not the last waits for its ack, 2 the last chunk
// was sent and the completion is awaited.
struct OutgoingTransfer {
  static constexpr std::uint32_t kOffered = 0;
  static constexpr std::uint32_t kSending = 1;
  static constexpr std::uint32_t kFinalSent = 2;

  std::string id;
  OutgoingFile file;
  std::uint32_t phase = kOffered;
  std::uint32_t last_sent = 0;
  // The next chunk, read while the acknowledgement of the last one is on its way (or the error of
  // that read, which ends the transfer when the acknowledgement arrives).
  std::optional<proto::FileChunk> read_ahead;
  std::optional<Error> read_ahead_error;
};

// Dropping it deletes the part file.
struct IncomingTransfer {
  std::string id;
  IncomingFile file;
};

using ActiveTransfer = std::variant<std::monostate, OutgoingTransfer, IncomingTransfer>;

struct PendingRequest {
  std::string id;
  std::string file_name;
};

struct PendingDestination {
  std::filesystem::path folder;
  bool replace = false;
};

struct PendingOperation {
  Sender<OperationResult> reply;
  std::chrono::steady_clock::time_point sent;
};

using Messages = std::vector<proto::FileTransferMessage>;

// Owned by the worker thread alone.
struct FileExchangeState {
  FileTransferOptions options;
  std::optional<PendingRequest> pending_request;
  std::optional<std::string> pending_list_id;
  std::optional<std::string> pending_browse_id;
  std::optional<PendingDestination> pending_destination;
  std::optional<std::string> pending_save_name;
  ActiveTransfer active_transfer;
  std::chrono::steady_clock::time_point last_progress;
  std::shared_ptr<FileSessionShared> status;
  std::map<std::string, PendingOperation> pending_operations;
  bool is_host = false;
  bool paused = false;  // the peer's pause
  std::shared_ptr<const Clock> clock;

  std::chrono::steady_clock::time_point now() const { return clock->steady_now(); }
  bool transfer_active() const { return !std::holds_alternative<std::monostate>(active_transfer); }
  // The active transfer's id, else the pending request's, else none.
  std::optional<std::string> current_id() const;
  // Drops the active transfer (closing its file, deleting a part file) and the pending request.
  void drop_transfer();
};

FileExchangeState new_file_exchange_state(FileTransferOptions options, bool is_host,
                                          std::shared_ptr<FileSessionShared> status,
                                          std::shared_ptr<const Clock> clock);

// One message of the peer. Throws Error for the driver to report to the peer as a cancel.
Messages handle_file_session_message(FileExchangeState& state, const proto::FileTransferMessage& message,
                                     const CancelProbe& probe);

// Builders of the replies; each carries the id of what it answers.
proto::FileTransferMessage file_message(std::string_view id);
proto::FileTransferMessage file_cancel(std::string_view id, std::string_view reason, bool destination_exists);

}  // namespace loomview::files
