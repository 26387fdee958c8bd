#pragma once

// The clipboard worker of one session side: a thread "text-clipboard" that owns the side's
// clipboard, sends local text changes to the peer and writes the peer's text locally.

#include "clipboard/text_clipboard.h"
#include "common/channel.h"
#include "proto/session_message.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace loomview::clipboard {

inline constexpr std::size_t kCommandQueueCapacity = 16;
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr std::string_view kThreadName = "text-clipboard";
inline constexpr std::string_view kLogTarget = "loomview_cli::clipboard";

// Switch polling on or off (on the viewer, also the moment the focus state is looked at).
struct SetSync {
  bool on = false;
};
// Read the local text now and send it even when unchanged.
struct Request {};
// Text from the peer, to be written into the local clipboard.
struct Apply {
  proto::ClipboardMessage message;
};
using ClipboardCommand = std::variant<SetSync, Request, Apply>;

// Viewer only: the controller loop keeps it equal to "clipboard sync is on and the viewer window is
// the active window"; the worker only reads it.
using ClipboardFocus = std::shared_ptr<std::atomic<bool>>;

// The session's handle of its worker. Copies share the queue; when the last copy goes, the worker
// ends.
class ClipboardWorker {
 public:
  ClipboardWorker() = default;
  explicit ClipboardWorker(Sender<ClipboardCommand> commands) : commands_(std::move(commands)) {}
  explicit operator bool() const { return static_cast<bool>(commands_); }

 private:
  friend void send_clipboard_command(const ClipboardWorker& worker, ClipboardCommand command);
  Sender<ClipboardCommand> commands_;
};

// Starts the thread with the given back end; a focus flag makes it a viewer worker. Throws
// loomview::Error when the thread cannot be started.
ClipboardWorker spawn_clipboard_worker(Sender<proto::SessionMessage> outgoing, std::unique_ptr<TextClipboard> backend,
                                       std::optional<ClipboardFocus> focus = std::nullopt);

// The host side: with use_memory the clipboard lives in memory and the desktop's is never touched.
ClipboardWorker start_host_clipboard(Sender<proto::SessionMessage> outgoing, bool use_memory);

// The viewer side, on the desktop clipboard, with the focus rule.
ClipboardWorker start_viewer_clipboard(Sender<proto::SessionMessage> outgoing, ClipboardFocus focus);

// Queues the command without waiting; a full queue or an ended worker drops it with a warning.
void send_clipboard_command(const ClipboardWorker& worker, ClipboardCommand command);

// Waits until every worker whose handle is gone has ended and dropped its back end; false when some
// still run after the timeout. Process exit waits the same way (kExitWait): a worker that closes its
// X connection while the X libraries run their own exit handlers crashes the process.
inline constexpr std::chrono::milliseconds kExitWait{2000};
bool wait_for_clipboard_workers(std::chrono::milliseconds timeout);

// The message that reports a local change, and the status sent to the peer on failures.
proto::SessionMessage clipboard_change_message(std::uint64_t sequence, const std::string& text);
proto::SessionMessage clipboard_status_message(const std::string& text);

}  // namespace loomview::clipboard
