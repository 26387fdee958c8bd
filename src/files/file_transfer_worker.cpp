/*
 * Moves files between two peers by running at most one queued command per pass and collecting the
 * messages it produces in a queue of its own. pass() first settles a local cancel, pause changes
 * and the time-out, then sends what the channel takes, reads a chunk ahead and hands a command to
 * run_file_session(). Other threads are reached through FileSessionShared: its flags and
 * generation bring cancels and pauses in, and its record, written under the mutex, carries the
 * status out. A failing command is caught in run_command() and the worker goes on; stop() is
 * final.
 */
#include "files/file_transfer_worker.h"

#include "common/error.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/random.h"
#include "files/folder_listing.h"
#include "files/remote_browsing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

namespace loomview::files {
namespace {

constexpr std::string_view kLogTarget = "loomview_runtime::files";

// Joins one lambda per command type into a single visitor for std::visit. A command type without a
// matching lambda fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Tells a name conflict from other failures; run_command() puts the answer in the record and in
// the cancel for the peer.
bool is_destination_exists(const Error& error) {
  return error.find_kind<TransferErrorKind>() == TransferErrorKind::destination_exists;
}

// One transfer at a time, and a request still waiting for its offer must count too. Callers check
// this before they change the state, so a refused command leaves the current transfer alone.
void require_idle(const FileExchangeState& state) {
  if (state.current_id()) throw Error(std::string(kTransferAlreadyActive));
}

proto::FileTransferMessage file_request(std::string_view id, std::string_view name, std::string_view directory,
                                        bool browser) {
  auto m = file_message(id);
  auto* r = m.mutable_file_request();
  r->set_file_name(std::string(name));
  r->set_directory(std::string(directory));
  r->set_browser_transfer(browser);
  return m;
}

// Only asks for the file; its data comes later through peer messages. All checks run before the
// pending fields are set, so a bad name or folder leaves no half-made request behind.
Messages download(FileExchangeState& state, const command::Download& d) {
  require_idle(state);
  validate_file_name(d.file_name);
  std::error_code ec;
  // With the error code overload, a folder that cannot be examined is reported like a missing one
  // instead of throwing a filesystem error.
  if (!std::filesystem::is_directory(d.local_folder, ec)) throw Error(std::string(kNoLocalFolder));
  std::string id = new_transfer_id();
  state.pending_request = PendingRequest{id, d.file_name};
  state.pending_destination = PendingDestination{d.local_folder, d.replace};
  state.last_progress = state.now();
  set_file_status(state, fmt::format("Requesting {}", d.file_name));
  return {file_request(id, d.file_name, d.remote_directory, true)};
}

// A null directory means a plain send: the offer then names no folder and the replace argument has
// no effect. The status is set before the file is prepared, because hashing holds up the worker's
// passes until it ends or the probe stops it.
Messages send_path(FileExchangeState& state, const std::filesystem::path& path, const std::string* directory,
                   bool replace, const CancelProbe& probe) {
  require_idle(state);
  set_file_status(state, fmt::format("Hashing {}", path.string()));
  OutgoingFile file = prepare_outgoing_path(path, probe);
  if (directory != nullptr) {
    file.offer.set_directory(*directory);
    file.offer.set_replace_existing(replace);
    file.offer.set_browser_transfer(true);
  }
  return begin_outgoing_transfer(state, new_transfer_id(), std::move(file));
}

}  // namespace

FileTransferWorker::FileTransferWorker(Receiver<QueuedCommand> commands, FileTransferOptions options,
                                       std::shared_ptr<FileSessionShared> shared,
                                       Sender<proto::SessionMessage> outgoing, bool is_host,
                                       std::shared_ptr<const Clock> clock)
    : commands_(std::move(commands)), shared_(std::move(shared)), outgoing_(std::move(outgoing)) {
  // Uses the member shared_, since the parameter was moved from in the initializer list.
  state_.emplace(new_file_exchange_state(std::move(options), is_host, shared_, std::move(clock)));
}

FileTransferWorker::~FileTransferWorker() { stop(); }

void FileTransferWorker::append(Messages messages) {
  for (auto& m : messages) outgoing_queue_.push_back(std::move(m));
}

// Sends from the front until the queue is empty or the channel is full. While held, chunks and
// acknowledgements step aside so that a pause or cancel behind them still gets out: of chunk,
// pause, acknowledgement only the pause leaves, and the other two stay in order. On a closed
// channel the messages set aside are lost, which is fine because pass() then stops the worker.
bool FileTransferWorker::send_waiting() {
  const bool held = shared_->paused.load() || state_->paused;
  std::deque<proto::FileTransferMessage> aside;
  while (!outgoing_queue_.empty()) {
    proto::FileTransferMessage m = std::move(outgoing_queue_.front());
    outgoing_queue_.pop_front();
    if (held && (m.has_file_chunk() || m.has_file_ack())) {
      aside.push_back(std::move(m));
      continue;
    }
    proto::SessionMessage wrapped = proto::wrap_file_transfer(std::move(m));
    const TrySend sent = outgoing_.try_send(wrapped);
    if (sent == TrySend::sent) continue;
    if (sent == TrySend::closed) return false;
    // The channel is full: the message is taken back out of its wrapper and keeps its place at the
    // front.
    outgoing_queue_.push_front(std::move(*wrapped.mutable_file_transfer()));
    break;
  }
  // Going backwards while pushing to the front restores the old order: A, B set aside end up as A,
  // B ahead of the rest.
  for (auto it = aside.rbegin(); it != aside.rend(); ++it) outgoing_queue_.push_front(std::move(*it));
  return true;
}

bool FileTransferWorker::pass(std::chrono::steady_clock::duration wait) {
  if (stopped_) return false;
  if (shared_->cancelled.load()) {
    stop();
    return false;
  }
  // This reference dies with stop(), which resets state_. Every path that may have stopped the
  // worker must return before using it again.
  FileExchangeState& state = *state_;
  // A local cancel.
  const std::uint64_t generation = shared_->generation.load();
  // Several cancels between two passes count as one. The queue is emptied first, so the peer gets
  // the cancel without the stale chunks before it, and the pause is lifted so that it does not
  // carry over to the next transfer.
  if (generation != last_generation_) {
    outgoing_queue_.clear();
    append(end_file_transfer(state, kCancelledLocally));
    shared_->paused.store(false);
    last_generation_ = generation;
  }
  // Pause announcements, once per change.
  const bool paused = shared_->paused.load();
  const std::optional<std::string> id = state.current_id();
  if (!id) {
    last_pause_sent_.reset();
  } else if (!(last_pause_sent_ && last_pause_sent_->first == *id && last_pause_sent_->second == paused)) {
    // A transfer that starts unpaused needs no announcement, so false is sent only after true was
    // sent for the same ID. Example: a new ID with paused false sends nothing, a later pause sends
    // true, and the resume sends false.
    const bool announced_pause = last_pause_sent_ && last_pause_sent_->first == *id && last_pause_sent_->second;
    if (paused || announced_pause) {
      auto m = file_message(*id);
      m.mutable_file_pause()->set_paused(paused);
      outgoing_queue_.push_back(std::move(m));
    }
    last_pause_sent_ = std::make_pair(*id, paused);
  }
  // The record shows a pause of either side while a transfer is current.
  {
    std::lock_guard lock(shared_->mutex);
    shared_->record.paused = (paused || state.paused) && id.has_value();
  }
  // The inactivity time-out, suspended while either side has paused. A download that is only
  // requested waits for the host to hash the file, which may take far longer than the time-out:
  // the clock starts with the offer.
  const auto now = state.now();
  // Moving the mark on every paused pass gives the transfer the full 60 seconds again after a
  // resume.
  if (paused || state.paused) state.last_progress = now;
  if (id && state.transfer_active() && now - state.last_progress > kTransferTimeout) {
    outgoing_queue_.clear();
    append(end_file_transfer(state, kTransferTimedOut));
  }
  // Waiting messages go out as far as the session's channel takes them (chunks and acknowledgements
  // stay back while paused); a closed channel ends the worker.
  if (!send_waiting()) {
    stop();
    return false;
  }
  // The wait for the acknowledgement of a chunk is also the time to read the next one.
  read_next_chunk_ahead(state);
  auto [status, queued] = commands_.receive_for(wait);
  if (status == ReceiveStatus::closed) {
    stop();
    return false;
  }
  if (status == ReceiveStatus::value) {
    // A command from before a local cancel is dropped unprocessed.
    if (queued->generation == shared_->generation.load()) run_command(std::move(*queued));
  }
  // run_command() stops the worker when the queue has stalled.
  if (stopped_) return false;
  if (shared_->cancelled.load()) {
    stop();
    return false;
  }
  return true;
}

void FileTransferWorker::run_command(QueuedCommand queued) {
  FileExchangeState& state = *state_;
  // A transfer command moves the record from queued to busy; a peer message keeps its transfer ID,
  // so that a failure can cancel that transfer with the peer.
  std::optional<std::string> peer_id;
  // Copied now, because the command is moved into run_file_session() and the handler below still
  // needs the ID.
  if (auto* peer = std::get_if<command::PeerMessage>(&queued.command)) peer_id = peer->message.transfer_id();
  if (std::holds_alternative<command::Copy>(queued.command) || std::holds_alternative<command::SendFile>(queued.command) ||
      std::holds_alternative<command::SendFileTo>(queued.command) ||
      std::holds_alternative<command::Download>(queued.command)) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->record.busy = true;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->record.queued = false;
  }
  // A failing command marks the record failed and, for a peer message, cancels its transfer.
  const CancelProbe probe{&shared_->generation, queued.generation, &shared_->cancelled};
  try {
    append(run_file_session(state, std::move(queued.command), probe));
  } catch (const std::exception& e) {
    // Converted from the exception itself and not from its text, because the conflict check needs
    // the error's kind.
    const Error error = to_error(std::current_exception());
    const bool conflict = is_destination_exists(error);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->record.conflict = conflict;
      shared_->record.outcome = "failed";
    }
    if (peer_id) {
      // Only the transfer the message belongs to is dropped. If file-a is current and a message
      // for file-b fails, file-b is cancelled with the peer and file-a goes on.
      if (state.current_id() == peer_id) state.drop_transfer();
      append({file_cancel(*peer_id, error.what(), conflict)});
    }
    set_file_status(state, fmt::format("File transfer failed: {}", error.what()));
  }
  // Busy while a transfer is current or another is queued; once none is current, a peer's pause is
  // forgotten.
  const bool current = state.current_id().has_value();
  if (!current) state.paused = false;
  {
    std::lock_guard lock(shared_->mutex);
    // The queued mark was cleared before the command ran, so if it is set here, another transfer
    // was queued in the meantime.
    shared_->record.busy = current || shared_->record.queued;
    ++shared_->record.revision;
  }
  // More messages waiting for the session's channel than it could ever catch up on: stalled.
  if (outgoing_queue_.size() > kStalledQueue) {
    set_file_status(state, std::string(kTransportStalled));
    stop();
  }
}

void FileTransferWorker::run() {
  while (pass()) {
  }
}

// Safe to repeat: the destructor calls it again after a normal end. Afterwards state() must not be
// used, as there is no state left. The shared object is told last, once the record is final and
// the state and both channels are released.
void FileTransferWorker::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(shared_->mutex);
    FileSessionStatus& r = shared_->record;
    r.busy = false;
    r.closed = true;
    r.outcome = "disconnected";
    r.status = std::string(kConnectionLostStatus);
  }
  outgoing_queue_.clear();
  state_.reset();
  outgoing_.reset();
  commands_.reset();
  shared_->mark_worker_stopped();
}

void run_file_transfer_worker(FileTransferWorker& worker) { worker.run(); }

// Needs both the session's own option and the shared switch to be on. Failures are thrown before
// or instead of a reply; run_command() turns them into a status and, for a peer message, a cancel.
Messages run_file_session(FileExchangeState& state, FileCommand command, const CancelProbe& probe) {
  if (!state.options.transfer_enabled || !state.status->transfer_switch.load()) {
    // Two peers with transfer off would otherwise answer each other's cancels for ever.
    if (auto* peer = std::get_if<command::PeerMessage>(&command); peer != nullptr && peer->message.has_file_cancel()) {
      return {};
    }
    throw Error(std::string(kTransferDisabled));
  }
  return std::visit(
      Overloaded{
          [&](command::RemoteOperation& op) -> Messages {
            const auto now = state.now();
            // Expired entries go first so that unanswered ones cannot fill the 32 places for good.
            // The age is cut to whole seconds: at 64.9 seconds it counts as 64 and stays, at 65 it
            // goes.
            std::erase_if(state.pending_operations, [&](const auto& entry) {
              return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.sent) > kOperationMaxAge;
            });
            if (state.pending_operations.size() >= kMaxPendingOperations) throw Error(std::string(kTooManyOperations));
            std::string id = new_transfer_id();
            auto m = file_message(id);
            *m.mutable_file_operation_request() = std::move(op.request);
            // The reply channel is kept under the message's ID, so that the answer can be matched
            // to its waiter. No idle check is made: operations may run beside a transfer.
            state.pending_operations.emplace(id, PendingOperation{std::move(op.reply), now});
            return {std::move(m)};
          },
          [&](command::Copy& c) -> Messages {
            validate_file_name(c.target_name);
            if (c.upload) {
              require_idle(state);
              set_file_status(state, fmt::format("Hashing {}", c.source_name));
              // The file is read under its source name but offered under the target name, so a
              // copy can rename.
              OutgoingFile file =
                  prepare_outgoing_file(open_shared_file(c.local_folder, c.source_name), c.target_name, probe);
              file.offer.set_directory(c.remote_directory);
              file.offer.set_replace_existing(c.replace);
              file.offer.set_browser_transfer(true);
              return begin_outgoing_transfer(state, new_transfer_id(), std::move(file));
            }
            Messages out = download(state, command::Download{c.source_name, c.remote_directory, c.local_folder, c.replace});
            // Set after download() has succeeded: the request names the source file, while the
            // local copy gets the target name.
            state.pending_save_name = c.target_name;
            return out;
          },
          [&](command::SendFile& s) -> Messages { return send_path(state, s.path, nullptr, false, probe); },
          [&](command::SendFileTo& s) -> Messages {
            return send_path(state, s.path, &s.remote_directory, s.replace, probe);
          },
          [&](command::Download& d) -> Messages { return download(state, d); },
          [&](command::Browse& b) -> Messages {
            std::string id = new_transfer_id();
            // One browse is remembered at a time; a newer one replaces the ID of the older.
            state.pending_browse_id = id;
            auto m = file_message(id);
            auto* r = m.mutable_file_browse_request();
            r->set_directory(b.directory);
            for (auto& name : b.reveal) r->add_reveal(std::move(name));
            return {std::move(m)};
          },
          [&](command::RequestSharedFile& r) -> Messages {
            require_idle(state);
            validate_file_name(r.file_name);
            std::string id = new_transfer_id();
            // Clears any chosen folder and replace setting, since this request, unlike a download,
            // names no destination.
            state.pending_destination.reset();
            state.pending_request = PendingRequest{id, r.file_name};
            state.last_progress = state.now();
            set_file_status(state, fmt::format("Requesting {}", r.file_name));
            return {file_request(id, r.file_name, "", false)};
          },
          [&](command::ListSharedFiles&) -> Messages {
            std::string id = new_transfer_id();
            state.pending_list_id = id;
            set_file_status(state, "Loading remote shared files");
            auto m = file_message(id);
            // The request has no fields to fill; the call alone marks it as present in the
            // message.
            m.mutable_file_list_request();
            return {std::move(m)};
          },
          [&](command::PeerMessage& p) -> Messages { return handle_file_session_message(state, p.message, probe); },
          [&](command::SetReceiveFolder& f) -> Messages {
            // The folder must stay the same from request to last chunk, so a pending request
            // blocks the change too.
            if (state.current_id()) throw Error(std::string(kReceiveFolderBusy));
            state.options.receive_dir = f.path;
            set_file_status(state, fmt::format("Receive folder: {}", f.path.string()));
            return {};
          },
          [&](command::Cancel&) -> Messages { return end_file_transfer(state, kCancelledLocally); },
      },
      command);
}

// The message takes copies of the ID and the offer before both move into the active transfer,
// which still needs the offer's chunk count. Nothing of the file itself is sent yet.
Messages begin_outgoing_transfer(FileExchangeState& state, std::string id, OutgoingFile file) {
  state.paused = false;
  set_file_status(state, fmt::format("Offering {} ({} bytes)", file.offer.file_name(), file.offer.file_size()));
  auto m = file_message(id);
  *m.mutable_file_offer() = file.offer;
  {
    std::lock_guard lock(state.status->mutex);
    state.status->record.total = file.offer.file_size();
  }
  state.active_transfer = OutgoingTransfer{std::move(id), std::move(file), OutgoingTransfer::kOffered, 0};
  state.last_progress = state.now();
  return {std::move(m)};
}

// For a transfer with nothing read ahead: the empty read-ahead makes the other overload read from
// the file.
Messages send_next_chunk(FileExchangeState& state, std::string id, OutgoingFile file) {
  OutgoingTransfer transfer;
  transfer.id = std::move(id);
  transfer.file = std::move(file);
  return send_next_chunk(state, std::move(transfer));
}

Messages send_next_chunk(FileExchangeState& state, OutgoingTransfer transfer) {
  // On an error the file closes with the transfer.
  if (transfer.read_ahead_error) throw *transfer.read_ahead_error;
  proto::FileChunk chunk = transfer.read_ahead ? std::move(*transfer.read_ahead) : read_file_chunk(transfer.file);
  const std::uint32_t index = chunk.chunk_index();
  // Widened to 64 bits so that the highest index cannot wrap to 0. With 3 chunks, index 1 gives 2
  // and sending goes on; index 2 gives 3 and is final.
  const bool last = static_cast<std::uint64_t>(index) + 1 >= transfer.file.offer.total_chunks();
  auto m = file_message(transfer.id);
  *m.mutable_file_chunk() = std::move(chunk);
  // Both read-ahead fields start empty again, which lets read_next_chunk_ahead() fetch the
  // following chunk.
  state.active_transfer = OutgoingTransfer{std::move(transfer.id), std::move(transfer.file),
                                           last ? OutgoingTransfer::kFinalSent : OutgoingTransfer::kSending, index,
                                           std::nullopt, std::nullopt};
  return {std::move(m)};
}

// Called on every pass, so the checks must make repeats harmless: at most one chunk or one error
// is held, and nothing is read before the first chunk has gone out or after the last has been
// read.
void read_next_chunk_ahead(FileExchangeState& state) {
  auto* out = std::get_if<OutgoingTransfer>(&state.active_transfer);
  if (out == nullptr || out->phase != OutgoingTransfer::kSending || out->read_ahead || out->read_ahead_error) return;
  if (out->file.next_chunk >= out->file.offer.total_chunks()) return;
  try {
    out->read_ahead = read_file_chunk(out->file);
  } catch (const std::exception&) {
    // Kept and not thrown, because pass() calls this outside run_command()'s handler and the
    // exception would leave the worker's loop.
    out->read_ahead_error = to_error(std::current_exception());
  }
}

Messages end_file_transfer(FileExchangeState& state, std::string_view reason) {
  state.paused = false;
  // Must be read before the drop, after which there is no ID left to cancel with the peer.
  const std::optional<std::string> id = state.current_id();
  state.drop_transfer();
  {
    std::lock_guard lock(state.status->mutex);
    FileSessionStatus& r = state.status->record;
    r.busy = false;
    ++r.revision;
    r.queued = false;
    r.outcome = "cancelled";
  }
  set_file_status(state, std::string(reason));
  // With no transfer current, the record still says cancelled but the peer is sent nothing.
  if (!id) return {};
  return {file_cancel(*id, reason, false)};
}

// Locks the shared mutex itself, so call it without holding that lock. The record keeps the text
// unchanged; only the logged copy has its line breaks replaced.
void set_file_status(FileExchangeState& state, std::string text) {
  // Texts may hold the peer's words (a cancel's reason): a line break in them cannot forge a line.
  std::string logged = text;
  std::replace_if(logged.begin(), logged.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // Passed as an argument, not as the format, so braces in a file name are not read as
  // placeholders.
  log::info(kLogTarget, "{}", logged);
  std::lock_guard lock(state.status->mutex);
  state.status->record.status = std::move(text);
}

// Updates the record without logging, unlike set_file_status(). A total of 0 counts as 100
// percent, which also avoids dividing by zero.
void set_file_progress(FileSessionShared& shared, std::string_view label, std::string_view name, std::uint64_t done,
                       std::uint64_t total) {
  std::uint64_t percent = 100;
  if (total != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Multiplying first keeps the precision of whole numbers: 50 of 200 gives 5000 / 200 = 25. A
    // count too large to multiply is capped, so the percentage becomes too low instead of
    // wrapping.
    const std::uint64_t scaled = done > kMax / 100 ? kMax : done * 100;
    percent = scaled / total;
  }
  std::lock_guard lock(shared.mutex);
  shared.record.bytes = done;
  shared.record.total = total;
  shared.record.status = fmt::format("{} {}: {}% ({}/{} bytes)", label, name, percent, done, total);
}

// 16 random bytes make a repeat practically impossible, so both sides can draw IDs without
// agreeing on them. The result has 37 characters.
std::string new_transfer_id() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes, "Cannot draw a transfer ID");
  std::string id = "file-";
  append_hex(id, bytes);
  return id;
}

// Only answers the waiter; the entry in pending_operations is not removed here.
void deliver_operation_result(PendingOperation& operation, OperationResult result) {
  (void)operation.reply.try_send(result);
}

}  // namespace loomview::files
