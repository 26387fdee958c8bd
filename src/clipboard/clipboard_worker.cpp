/*
 * Keeps the clipboard of one session side in step with its peer from a detached thread. Commands
 * come in through a bounded queue, and a wait on it that times out is the cue to look for a local
 * change. Text and failure reports leave through the session's outgoing channel, and last_text_
 * holds the text already exchanged, so that it is not sent back. A viewer also has to pass a focus
 * gate before it polls or applies. Running threads are counted, and process exit waits for that
 * count to reach zero.
 */
#include "clipboard/clipboard_worker.h"

#include "common/error.h"
#include "common/log.h"
#include "platform/thread_name.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace loomview::clipboard {
namespace {

// Worker threads that have not yet dropped their back end. Never destroyed: threads still leave it
// while the process exits.
struct LiveWorkers {
  // Guards count; ended is notified when count falls.
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

// The first call creates the object and registers the exit wait. Since spawning calls this before
// it starts a thread, the wait is registered before any worker runs.
LiveWorkers& live_workers() {
  static LiveWorkers* live = [] {
    auto* made = new LiveWorkers;
    std::atexit([] { wait_for_clipboard_workers(kExitWait); });
    return made;
  }();
  return *live;
}

// Once run() has started, the worker thread alone uses these members, so they need no lock. The
// focus flag is shared with the controller loop and is atomic for that reason.
class Worker {
 public:
  Worker(Receiver<ClipboardCommand> commands, Sender<proto::SessionMessage> outgoing,
         std::unique_ptr<TextClipboard> backend, std::optional<ClipboardFocus> focus)
      : commands_(std::move(commands)),
        outgoing_(std::move(outgoing)),
        backend_(std::move(backend)),
        focus_flag_(std::move(focus)),
        focused_(!focus_flag_.has_value()) {}

  void run() {
    for (;;) {
      // The interval starts afresh after each command, so polls happen only after a full interval
      // without one.
      auto [status, command] = commands_.receive_for(kPollInterval);
      if (status == ReceiveStatus::closed) return;
      if (status == ReceiveStatus::timed_out) {
        if (sync_enabled_ && !poll(false)) return;
        continue;
      }
      if (!handle(*command)) return;
    }
  }

 private:
  bool is_viewer() const { return focus_flag_.has_value(); }
  // Dereferences the flag, so it may be called only after is_viewer() returned true.
  bool viewer_active() const { return (*focus_flag_)->load(); }

  // False when the worker must end (the session's channel is closed).
  bool handle(ClipboardCommand& command) {
    if (std::holds_alternative<Request>(command)) return poll(true);
    if (auto* set = std::get_if<SetSync>(&command)) return set_sync(set->on);
    apply(std::get<Apply>(command).message);
    return true;
  }

  // On a viewer the focus state is updated even when sync is being switched off. If adopting the
  // marked text fails, focused_ stays false and the next poll or apply tries again.
  bool set_sync(bool on) {
    if (is_viewer()) {
      if (viewer_active()) {
        if (!focused_) {
          if (auto error = adopt_marked_text()) {
            log::warn(kLogTarget, "Clipboard focus inspection failed: {}", *error);
          } else {
            focused_ = true;
          }
        }
      } else {
        focused_ = false;
      }
    } else if (on) {
      rebaseline();
    }
    sync_enabled_ = on;
    // On the host the baseline was just taken, so this poll normally sends nothing. A viewer takes
    // no such baseline, so text that differs from last_text_ goes out at once.
    return on ? poll(false) : true;
  }

  // The host's clipboard as it is when sync is switched on is not pushed; only later changes are.
  void rebaseline() {
    try {
      auto text = backend_->read_text();
      if (text.size() <= kMaxClipboardText) {
        last_text_ = std::move(text);
      } else {
        // With no baseline, the next poll counts any valid text as a change. The same holds after
        // a failed read.
        last_text_.reset();
      }
    } catch (const std::exception&) {
      last_text_.reset();
    }
  }

  // Text a remote session wrote becomes the baseline without being sent. None on success.
  std::optional<std::string> adopt_marked_text() {
    try {
      auto marked = backend_->read_marked_text();
      // No marked text is a success that leaves the baseline alone, so text copied locally in the
      // meantime still counts as a change.
      if (!marked) return std::nullopt;
      if (auto problem = validate_clipboard_text(*marked)) return problem;
      last_text_ = std::move(*marked);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  // An inactive viewer skips the work silently, while failed comes with an error text that the
  // caller reports.
  enum class Gate { proceed, inactive, failed };

  // The viewer's focus rule before a poll or an apply.
  Gate focus_gate(std::string& error) {
    if (!is_viewer()) return Gate::proceed;
    if (!viewer_active()) {
      // Forgetting the focus makes the next active call adopt marked text again, since the
      // clipboard may have changed while the viewer was in the background.
      focused_ = false;
      return Gate::inactive;
    }
    if (!focused_) {
      if (auto problem = adopt_marked_text()) {
        error = *problem;
        return Gate::failed;
      }
      focused_ = true;
    }
    return Gate::proceed;
  }

  // Returns false only when the outgoing channel is closed. Read errors and a full queue keep the
  // worker alive. A forced poll comes from a Request.
  bool poll(bool forced) {
    std::string error;
    std::string text;
    const Gate gate = focus_gate(error);
    if (gate == Gate::inactive) return true;
    if (gate == Gate::proceed) {
      try {
        text = backend_->read_text();
        if (auto problem = validate_clipboard_text(text)) error = *problem;
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (!error.empty()) {
      // A lasting error would otherwise be logged at every poll. A forced poll logs it regardless
      // and also tells the peer, who would otherwise get no answer.
      if (error != last_read_error_ || forced) {
        const std::string line = "Clipboard read failed: " + error;
        log::warn(kLogTarget, "{}", line);
        if (forced) send_status(line);
      }
      last_read_error_ = error;
      return true;
    }
    if (!forced && last_text_ && *last_text_ == text) return true;

    // Counts attempts, not deliveries: if message 5 meets a full queue, the retry goes out as 6
    // and the peer sees a gap.
    ++sequence_counter_;
    auto message = clipboard_change_message(sequence_counter_, text);
    switch (outgoing_.try_send(message)) {
      case TrySend::sent:
        log::info(kLogTarget, "Clipboard text sent ({} bytes)", text.size());
        // The baseline moves only after a successful send. When the queue is full it stays as it
        // was, so the next poll finds the text still different and tries again.
        last_text_ = std::move(text);
        return true;
      case TrySend::full:
        log::warn(kLogTarget, "Clipboard queue full; retry transfer");
        return true;
      case TrySend::closed:
        return false;
    }
    return true;
  }

  // Text that arrives while the viewer is inactive is dropped without a status. A refused payload
  // or a failed write is reported to the peer, but does not end the worker.
  void apply(const proto::ClipboardMessage& message) {
    std::string error;
    const Gate gate = focus_gate(error);
    if (gate == Gate::inactive) return;
    if (gate == Gate::proceed) {
      auto checked = accept_clipboard_payload(message);
      if (!checked.ok()) {
        error = checked.error;
      } else {
        try {
          // The mark lets a viewer that regains focus recognise the text as remote. The baseline
          // is set only after the write succeeded, and keeps the next poll from sending the text
          // back.
          backend_->write_marked_text(checked.text);
          last_text_ = std::move(checked.text);
          log::info(kLogTarget, "Remote clipboard text applied");
          return;
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
    }
    const std::string line = "Clipboard apply failed: " + error;
    log::warn(kLogTarget, "{}", line);
    send_status(line);
  }

  // Tried once; a full or closed channel drops it.
  void send_status(const std::string& text) { outgoing_.try_send(clipboard_status_message(text)); }

  Receiver<ClipboardCommand> commands_;
  Sender<proto::SessionMessage> outgoing_;
  std::unique_ptr<TextClipboard> backend_;
  std::optional<ClipboardFocus> focus_flag_;
  std::optional<std::string> last_text_;
  std::uint64_t sequence_counter_ = 0;
  bool sync_enabled_ = false;
  // Initialised from focus_flag_, so it must stay declared after it.
  bool focused_;  // the host is always focused
  std::string last_read_error_;
};

}  // namespace

proto::SessionMessage clipboard_change_message(std::uint64_t sequence, const std::string& text) {
  proto::ClipboardMessage clip;
  clip.set_format(0);
  clip.set_sequence(sequence);
  clip.set_content(text);
  return proto::wrap_clipboard(std::move(clip));
}

proto::SessionMessage clipboard_status_message(const std::string& text) {
  auto m = proto::control_message(proto::ClipboardStatus);
  m.mutable_control()->set_message(text);
  // Fixed to false, because this status is sent for failures only.
  m.mutable_control()->set_succeeded(false);
  return m;
}

ClipboardWorker spawn_clipboard_worker(Sender<proto::SessionMessage> outgoing, std::unique_ptr<TextClipboard> backend,
                                       std::optional<ClipboardFocus> focus) {
  auto channel = make_channel<ClipboardCommand>(kCommandQueueCapacity);
  auto worker = std::make_unique<Worker>(std::move(channel.receiver), std::move(outgoing), std::move(backend),
                                         std::move(focus));
  LiveWorkers& live = live_workers();
  {
    std::lock_guard lock(live.mutex);
    // Counted before the thread exists, so a wait that begins right after this function returns
    // cannot miss the worker.
    ++live.count;
  }
  try {
    // The thread is detached and refers to live, which stays valid because that object is never
    // destroyed.
    std::thread([w = std::move(worker), &live]() mutable {
      platform::name_current_thread(kThreadName);
      w->run();
      w.reset();  // closes the back end's display before the exit wait may end
      std::lock_guard lock(live.mutex);
      --live.count;
      live.ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(live.mutex);
    // The thread did not start and so cannot lower the count itself; without this, each later wait
    // would run into its timeout.
    --live.count;
    throw Error(fmt::format("Cannot start the clipboard worker: {}", e.what()));
  }
  // The handle takes the queue's only sender, so dropping the handle and its copies closes the
  // queue and ends run().
  return ClipboardWorker(std::move(channel.sender));
}

bool wait_for_clipboard_workers(std::chrono::milliseconds timeout) {
  LiveWorkers& live = live_workers();
  std::unique_lock lock(live.mutex);
  // Returns true at once if no worker is running. A worker whose handle is still held keeps the
  // count above zero until the timeout.
  return live.ended.wait_for(lock, timeout, [&] { return live.count == 0; });
}

ClipboardWorker start_host_clipboard(Sender<proto::SessionMessage> outgoing, bool use_memory) {
  std::unique_ptr<TextClipboard> backend;
  if (use_memory) {
    backend = std::make_unique<MemoryTextClipboard>();
  } else {
    backend = std::make_unique<SystemTextClipboard>();
  }
  return spawn_clipboard_worker(std::move(outgoing), std::move(backend), std::nullopt);
}

ClipboardWorker start_viewer_clipboard(Sender<proto::SessionMessage> outgoing, ClipboardFocus focus) {
  // The worker dereferences the flag, so a null one is replaced. Nothing else holds the
  // replacement, so it stays false and this viewer neither sends nor applies text.
  if (!focus) focus = std::make_shared<std::atomic<bool>>(false);
  return spawn_clipboard_worker(std::move(outgoing), std::make_unique<SystemTextClipboard>(), std::move(focus));
}

void send_clipboard_command(const ClipboardWorker& worker, ClipboardCommand command) {
  // The queue holds 16 commands; one that finds it full is not retried here.
  switch (worker.commands_.try_send(command)) {
    case TrySend::sent:
      return;
    case TrySend::full:
      log::warn(kLogTarget, "Clipboard operation unavailable: sending on a full channel");
      return;
    case TrySend::closed:
      log::warn(kLogTarget, "Clipboard operation unavailable: sending on a closed channel");
      return;
  }
}

}  // namespace loomview::clipboard
