#include "files/file_exchange.h"

#include "common/error.h"
#include "files/file_transfer_worker.h"
#include "files/folder_listing.h"
#include "files/remote_browsing.h"
#include "proto/message_checks.h"

#include <fmt/format.h>

namespace loomview::files {
namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

Messages on_offer(FileExchangeState& state, const proto::FileTransferMessage& message) {
  const proto::FileOffer& offer = message.file_offer();
  // A running transfer goes on; the offer is refused, not failed.
  if (state.transfer_active()) {
    auto reply = file_message(message.transfer_id());
    reply.mutable_file_accept()->set_accepted(false);
    reply.mutable_file_accept()->set_reason(std::string(kTransferAlreadyActive));
    return {std::move(reply)};
  }
  // What the peer claims is checked before anything touches the disk.
  validate_file_offer(offer);
  std::filesystem::path folder;
  std::optional<BrowsedFolder> browsed;
  proto::FileOffer accepted = offer;
  if (state.is_host) {
    // A browser transfer lands in the folder the resolver opened, never in a path looked up again.
    if (offer.browser_transfer()) {
      browsed = resolve_remote_directory(state, offer.directory());
    } else {
      folder = state.options.receive_dir;
    }
  } else {
    // The viewer takes only the file it asked for, under the name and in the folder chosen then.
    if (!state.pending_request || state.pending_request->id != message.transfer_id() ||
        state.pending_request->file_name != offer.file_name()) {
      fail(kUnrequestedFile);
    }
    if (state.pending_save_name) accepted.set_file_name(*std::exchange(state.pending_save_name, std::nullopt));
    if (state.pending_destination) {
      PendingDestination destination = *std::exchange(state.pending_destination, std::nullopt);
      folder = destination.folder;
      accepted.set_replace_existing(destination.replace);
      accepted.set_browser_transfer(true);
    } else {
      folder = state.options.receive_dir;
      accepted.set_replace_existing(false);
      accepted.set_browser_transfer(false);
    }
  }
  // The receive folder and a new, locked part file are made before the offer is accepted.
  IncomingFile file = browsed ? accept_file_offer(std::move(browsed->folder), accepted) : accept_file_offer(folder, accepted);
  // The status record shows the file and its size as the total to receive.
  {
    std::lock_guard lock(state.status->mutex);
    state.status->record.total = offer.file_size();
  }
  set_file_status(state, fmt::format("Receiving {} ({} bytes)", offer.file_name(), offer.file_size()));
  // The request is answered: the transfer is now the active one and the inactivity clock starts.
  state.pending_request.reset();
  state.active_transfer = IncomingTransfer{message.transfer_id(), std::move(file)};
  state.last_progress = state.now();
  auto reply = file_message(message.transfer_id());
  reply.mutable_file_accept()->set_accepted(true);
  return {std::move(reply)};
}

Messages on_request(FileExchangeState& state, const proto::FileTransferMessage& message, const CancelProbe& probe) {
  const proto::FileRequest& request = message.file_request();
  // One transfer at a time, and only a name that passes the file-name rule.
  if (state.transfer_active() || state.pending_request) fail(kTransferAlreadyActive);
  validate_file_name(request.file_name());
  // The shared file is opened first, so a missing or unreadable one fails before any hashing.
  platform::OpenFile handle;
  if (request.browser_transfer()) {
    // A browser transfer reads from the folder the resolver opened.
    const BrowsedFolder base = resolve_remote_directory(state, request.directory());
    handle = open_shared_file(base.folder, request.file_name());
  } else {
    if (!state.options.share_dir) fail(kNoShareDir);
    handle = open_shared_file(*state.options.share_dir, request.file_name());
  }
  // Hashing a large file takes a while: the status says so meanwhile.
  set_file_status(state, fmt::format("Hashing shared file {}", request.file_name()));
  // The whole file is hashed for the offer; a cancel stops the hashing.
  OutgoingFile file = prepare_outgoing_file(std::move(handle), request.file_name(), probe);
  file.offer.set_browser_transfer(request.browser_transfer());
  file.offer.set_directory("");
  file.offer.set_replace_existing(false);
  // The offer goes out and the transfer waits for its acceptance.
  return begin_outgoing_transfer(state, message.transfer_id(), std::move(file));
}

Messages on_list_request(FileExchangeState& state, const proto::FileTransferMessage& message) {
  auto reply = file_message(message.transfer_id());
  auto* response = reply.mutable_file_list_response();
  if (!state.options.share_dir) {
    response->set_error(std::string(kNoShareDir));
    return {std::move(reply)};
  }
  try {
    FileListing listing = list_directory_files(*state.options.share_dir);
    for (auto& entry : listing.entries) *response->add_files() = std::move(entry);
    response->set_truncated(listing.truncated);
  } catch (const std::exception& e) {
    response->clear_files();
    response->set_error(e.what());
    response->set_truncated(false);
  }
  return {std::move(reply)};
}

Messages on_list_response(FileExchangeState& state, const proto::FileTransferMessage& message) {
  const proto::FileListResponse& response = message.file_list_response();
  if (!state.pending_list_id || *state.pending_list_id != message.transfer_id()) return {};
  state.pending_list_id.reset();
  if (!response.error().empty()) throw Error(response.error());
  if (static_cast<std::size_t>(response.files_size()) > kMaxListedFiles) fail(kTooManyListed);
  for (const auto& file : response.files()) {
    validate_file_name(file.name());
    if (file.size() > proto::kMaxFileSize) fail(kListedTooLarge);
  }
  std::vector<proto::FileEntry> files(response.files().begin(), response.files().end());
  set_file_status(state, fmt::format("{} remote shared files{}", files.size(),
                                     response.truncated() ? " (list limited to 100)" : ""));
  std::lock_guard lock(state.status->mutex);
  state.status->record.shared_files = std::move(files);
  return {};
}

Messages on_outgoing(FileExchangeState& state, const proto::FileTransferMessage& message, OutgoingTransfer transfer) {
  const proto::FileOffer& offer = transfer.file.offer;
  if (message.has_file_accept() && transfer.phase == OutgoingTransfer::kOffered) {
    if (message.file_accept().accepted()) return send_next_chunk(state, std::move(transfer.id), std::move(transfer.file));
    {
      std::lock_guard lock(state.status->mutex);
      state.status->record.outcome = "failed";
    }
    set_file_status(state, fmt::format("Transfer rejected: {}", message.file_accept().reason()));
    return {};
  }
  if (message.has_file_ack() && transfer.phase == OutgoingTransfer::kSending) {
    const proto::FileAck& ack = message.file_ack();
    if (ack.chunk_index() != transfer.last_sent || !ack.success()) fail(kUnexpectedAck);
    set_file_progress(*state.status, "Sending", offer.file_name(),
                      (static_cast<std::uint64_t>(ack.chunk_index()) + 1) * proto::kFileChunkSize, offer.file_size());
    return send_next_chunk(state, std::move(transfer));
  }
  if (message.has_file_complete() && transfer.phase == OutgoingTransfer::kFinalSent) {
    const proto::FileComplete& complete = message.file_complete();
    if (!complete.verified() || complete.sha256_hash() != offer.sha256_hash()) fail(kPeerDidNotVerify);
    set_file_status(state, fmt::format("Sent {} \u2014 SHA-256 verified", offer.file_name()));
    std::lock_guard lock(state.status->mutex);
    state.status->record.bytes = offer.file_size();
    state.status->record.outcome = "completed";
    return {};
  }
  fail(kUnexpectedPhase);
}

Messages on_incoming(FileExchangeState& state, const proto::FileTransferMessage& message, IncomingTransfer transfer) {
  if (!message.has_file_chunk()) fail(kUnexpectedPhase);
  const proto::FileOffer offer = transfer.file.offer();
  const bool complete = write_file_chunk(transfer.file, message.file_chunk());
  set_file_progress(*state.status, "Receiving", offer.file_name(), transfer.file.bytes_written(), offer.file_size());
  auto reply = file_message(message.transfer_id());
  if (!complete) {
    reply.mutable_file_ack()->set_chunk_index(message.file_chunk().chunk_index());
    reply.mutable_file_ack()->set_success(true);
    state.active_transfer = std::move(transfer);
    return {std::move(reply)};
  }
  const std::filesystem::path saved = finish_received_file(std::move(transfer.file));
  set_file_status(state, fmt::format("Saved {} \u2014 SHA-256 verified", saved.string()));
  {
    std::lock_guard lock(state.status->mutex);
    state.status->record.outcome = "completed";
  }
  reply.mutable_file_complete()->set_sha256_hash(offer.sha256_hash());
  reply.mutable_file_complete()->set_verified(true);
  return {std::move(reply)};
}

Messages on_transfer_message(FileExchangeState& state, const proto::FileTransferMessage& message) {
  // Only the transfer in progress is answered.
  const std::optional<std::string> current = state.current_id();
  if (!current || *current != message.transfer_id()) fail(kNoMatchingTransfer);
  // Any message of it counts as activity for the inactivity time-out.
  state.last_progress = state.now();
  // Whatever does not put it back ends the transfer.
  ActiveTransfer taken = std::exchange(state.active_transfer, std::monostate{});
  // Our own offer or an accepted incoming file; an offer we have not accepted yet takes no messages.
  if (auto* outgoing = std::get_if<OutgoingTransfer>(&taken)) return on_outgoing(state, message, std::move(*outgoing));
  if (auto* incoming = std::get_if<IncomingTransfer>(&taken)) return on_incoming(state, message, std::move(*incoming));
  fail(kNotYetAccepted);
}

void on_cancel(FileExchangeState& state, const proto::FileTransferMessage& message) {
  const proto::FileCancel& cancel = message.file_cancel();
  // A cancel of a waiting browse or file operation answers that operation with the peer's reason.
  if (auto it = state.pending_operations.find(message.transfer_id()); it != state.pending_operations.end()) {
    PendingOperation operation = std::move(it->second);
    state.pending_operations.erase(it);
    deliver_operation_result(
        operation, fmt::format("Host file service: {}. Rebuild both peers if this operation is unsupported.",
                               cancel.reason()));
  }
  // A cancel of the transfer in progress drops it and marks it failed.
  if (state.current_id() == message.transfer_id()) {
    state.paused = false;
    state.drop_transfer();
    {
      std::lock_guard lock(state.status->mutex);
      state.status->record.conflict = cancel.destination_exists();
      state.status->record.outcome = "failed";
    }
    set_file_status(state, fmt::format("Peer cancelled: {}", cancel.reason()));
  }
}

}  // namespace

std::optional<std::string> FileExchangeState::current_id() const {
  if (const auto* out = std::get_if<OutgoingTransfer>(&active_transfer)) return out->id;
  if (const auto* in = std::get_if<IncomingTransfer>(&active_transfer)) return in->id;
  if (pending_request) return pending_request->id;
  return std::nullopt;
}

void FileExchangeState::drop_transfer() {
  active_transfer = std::monostate{};
  pending_request.reset();
  pending_destination.reset();
  pending_save_name.reset();
}

FileExchangeState new_file_exchange_state(FileTransferOptions options, bool is_host,
                                          std::shared_ptr<FileSessionShared> status,
                                          std::shared_ptr<const Clock> clock) {
  FileExchangeState state;
  state.options = std::move(options);
  state.status = std::move(status);
  state.is_host = is_host;
  state.clock = std::move(clock);
  state.last_progress = state.now();
  return state;
}

proto::FileTransferMessage file_message(std::string_view id) {
  proto::FileTransferMessage m;
  m.set_transfer_id(std::string(id));
  return m;
}

proto::FileTransferMessage file_cancel(std::string_view id, std::string_view reason, bool destination_exists) {
  auto m = file_message(id);
  m.mutable_file_cancel()->set_reason(std::string(reason));
  m.mutable_file_cancel()->set_destination_exists(destination_exists);
  return m;
}

Messages handle_file_session_message(FileExchangeState& state, const proto::FileTransferMessage& message,
                                     const CancelProbe& probe) {
  // A cancel is never answered: refusing one with a bad id by a cancel with the same id would make
  // two peers cancel each other for ever.
  if (message.has_file_cancel() &&
      (message.transfer_id().empty() || message.transfer_id().size() > proto::kMaxTransferIdBytes)) {
    return {};
  }
  proto::check_file_transfer_message(message);
  using M = proto::FileTransferMessage;
  switch (message.message_case()) {
    case M::kFileOffer:
      return on_offer(state, message);
    case M::kFileRequest:
      return on_request(state, message, probe);
    case M::kFileListRequest:
      return on_list_request(state, message);
    case M::kFileListResponse:
      return on_list_response(state, message);
    case M::kFileAccept:
    case M::kFileChunk:
    case M::kFileAck:
    case M::kFileComplete:
      return on_transfer_message(state, message);
    case M::kFileCancel:
      on_cancel(state, message);
      return {};
    case M::kFilePause:
      if (state.current_id() == message.transfer_id()) {
        state.paused = message.file_pause().paused();
        state.last_progress = state.now();
      }
      return {};
    case M::kFileBrowseRequest:
    case M::kFileBrowseResponse:
    case M::kFileOperationRequest:
    case M::kFileOperationResponse:
      return handle_browsing_message(state, message);
    case M::MESSAGE_NOT_SET:
      break;
  }
  fail(proto::kTransferMessageEmpty);
}

}  // namespace loomview::files
