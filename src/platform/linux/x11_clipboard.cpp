// The X11 clipboard: our own owner of the CLIPBOARD selection on a private display connection,
// driven by one thread that is the only user of that connection. Callers hand it jobs (read,
// write) and wait for their result; between jobs the thread answers other clients' requests for
// the text we own, including large transfers in INCR chunks.

#include "platform/clipboard.h"

#include "common/error.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/thread_name.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace loomview::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Limit for one wait on another client or on the server. Each INCR chunk gets a fresh second, so a
// long transfer may take much longer in total.
constexpr auto kOwnerAnswerTimeout = std::chrono::seconds(1);
// An outgoing INCR transfer whose requestor stops taking chunks is dropped after this.
constexpr auto kIncrSendIdleTimeout = std::chrono::seconds(10);
// Upper bound for a single property write; the constructor lowers it when the server accepts only
// smaller requests.
constexpr std::size_t kMaxChunk = 256 * 1024;
// Reading stops beyond this size: such a clipboard is refused rather than held in memory.
constexpr std::size_t kMaxReadBytes = 64u * 1024 * 1024;

// Latin-1 values equal the first 256 Unicode code points, so bytes from 0x80 up need exactly two
// UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// submit() carries a public read or write over to the thread and brings back its result or
// exception. While such a job waits for another client, wait_for() passes unrelated events to
// handle_event(), so requests for our text are answered even then. Ownership and transfer state
// needs no lock because only the thread touches it; what callers share is either atomic or guarded
// by jobs_mutex_.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() {
    // Errors on this connection (a requestor window that vanished mid-transfer), and the loss of the
    // connection itself, must not end the process.
    std::string failure;
    display_ = x11::open_trapped_display(&X11Clipboard::on_connection_lost, this, failure);
    if (display_ == nullptr) throw Error("Cannot open the X display for the clipboard");
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    // Both incoming INCR chunks and the time stamp in server_time() are noticed through property
    // events on this window; without the mask those waits would time out.
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    utf8_ = atom("UTF8_STRING");
    text_plain_utf8_ = atom("text/plain;charset=utf-8");
    incr_ = atom("INCR");
    marker_ = atom(std::string(kRemoteTextMarker).c_str());
    transfer_property_ = atom("LOOMVIEW_CLIPBOARD_TRANSFER");
    time_property_ = atom("LOOMVIEW_CLIPBOARD_TIME");
    int error_base = 0;
    // XFixes also reports a selection passing between two other clients, which sends no ordinary
    // event to this window. Without it, the change count moves only when we take or lose the
    // selection.
    if (XFixesQueryExtension(display_, &fixes_event_base_, &error_base)) {
      XFixesSelectSelectionInput(display_, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      fixes_event_base_ = -1;
    }
    // Zero means that the server has no extended requests. Sizes count 4-byte units, and 1024
    // bytes are left for the request itself: 65,535 units give 262,140 - 1024 = 261,116 bytes,
    // just below kMaxChunk.
    long max_request = XExtendedMaxRequestSize(display_);
    if (max_request == 0) max_request = XMaxRequestSize(display_);
    chunk_ = std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(max_request) * 4 - 1024);
    XFlush(display_);
    // Non-blocking at both ends: the thread can read until the pipe is empty, and a write to a
    // full pipe returns at once, which loses nothing because unread bytes already end the poll.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      cleanup_display();
      throw Error("Cannot create the clipboard wake-up pipe");
    }
    // Started last, since run() uses the display, the atoms and the pipe straight away.
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(jobs_mutex_);
      stopping_ = true;
    }
    // The thread sleeps either in poll or, after a lost connection, on the condition variable, so
    // both are woken.
    lost_cv_.notify_all();
    wake();
    thread_.join();
    // The thread leaves queued jobs behind when it stops. Failing them releases the callers
    // blocked in submit(), and after the join jobs_ can be read without the lock.
    for (auto& job : jobs_) job.fail("The clipboard was closed");
    close(wake_[0]);
    close(wake_[1]);
    cleanup_display();
  }

  ClipboardContent read() override {
    return submit<ClipboardContent>([this] { return read_on_thread(); });
  }

  void write(std::string_view text, bool marked) override {
    std::string copy(text);
    submit<bool>([this, copy = std::move(copy), marked]() mutable {
      write_on_thread(std::move(copy), marked);
      // submit() hands the job's result to a promise, so something must be returned; the value has
      // no meaning, and failure arrives as an exception.
      return true;
    });
  }

  std::uint64_t change_count() override { return changes_.load(); }

 private:
  // A job gets either run or fail, not both: they share one promise, which can be set only once.
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string&)> fail;
  };

  struct OutgoingTransfer {
    Window requestor;
    Atom property;
    Atom type;
    // Shared with owned_text_, so a transfer goes on with the text it began with even after a new
    // write or the loss of the selection.
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    SteadyTime last_activity;
  };

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void cleanup_display() {
    x11::ErrorTrap::unregister_display(display_);
    // A connection that broke is left alone: Xlib cannot close it without waiting forever.
    if (!lost_) {
      XDestroyWindow(display_, window_);
      x11::close_display(display_);
    }
    display_ = nullptr;
  }

  void wake() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }

  template <typename R, typename F>
  R submit(F fn) {
    // Shared because run and fail both need the promise, and because std::function accepts only
    // copyable callables.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    Job job;
    job.run = [promise, fn = std::move(fn)]() mutable {
      try {
        promise->set_value(fn());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    };
    job.fail = [promise](const std::string& why) { promise->set_exception(std::make_exception_ptr(Error(why))); };
    {
      // The destructor sets stopping_ under the same lock, so a job is either refused here or is
      // in the queue where the thread or the destructor will find it.
      std::lock_guard lock(jobs_mutex_);
      if (stopping_) throw Error("The clipboard was closed");
      if (lost_) throw Error(kConnectionLost);
      jobs_.push_back(std::move(job));
    }
    lost_cv_.notify_all();
    wake();
    // Blocks until the thread has dealt with the job, and rethrows its exception. Called on the
    // thread itself, it would wait forever.
    return future.get();
  }

  // ---- the thread ----

  void run() {
    name_current_thread("x11-clipboard");
    for (;;) {
      if (!lost_) drain_events();
      std::deque<Job> jobs;
      {
        std::lock_guard lock(jobs_mutex_);
        if (stopping_) return;
        jobs.swap(jobs_);
      }
      if (lost_) {
        // The X server went away: nothing more can be read or owned; refuse what is asked.
        for (auto& job : jobs) job.fail(kConnectionLost);
        // Polling a broken connection would keep returning at once, so the thread sleeps on the
        // condition variable until there is a job to refuse or it has to stop.
        std::unique_lock lock(jobs_mutex_);
        lost_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        continue;
      }
      for (auto& job : jobs) job.run();
      // Running jobs takes time and reads from the connection, so look for new events and jobs
      // before going to sleep.
      if (!jobs.empty()) continue;
      drop_idle_transfers();
      XFlush(display_);
      // Events that Xlib has already read from the socket would not end the poll, so they have to
      // be found here.
      if (XPending(display_) > 0) continue;
      // Without outgoing transfers the sleep has no limit. With one, the thread wakes every
      // second, so that drop_idle_transfers() runs even if a silent requestor sends no event.
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, transfers_.empty() ? -1 : 1000);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // Reads all pending bytes, so several wake-ups cost only one more round.
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  void drain_events() {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      handle_event(ev);
    }
  }

  // Waits for an event that `match` accepts, serving every other event meanwhile.
  bool wait_for(const std::function<bool(const XEvent&)>& match, SteadyTime deadline, XEvent& out) {
    for (;;) {
      if (lost_) return false;
      while (XPending(display_) > 0) {
        // Each event overwrites out, so its content is meaningful only when the result is true.
        XNextEvent(display_, &out);
        if (match(out)) return true;
        handle_event(out);
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Rounds down, so with less than a millisecond left this is 0; the poll uses at least 1 to
      // avoid spinning until the deadline.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::max<long long>(1, ms)));
    }
  }

  void handle_event(const XEvent& ev) {
    if (fixes_event_base_ >= 0 && ev.type == fixes_event_base_ + XFixesSelectionNotify) {
      // A write of our own is counted in write_on_thread() and again when this notice arrives, so
      // the number shows that something changed, not how often.
      ++changes_;
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == window_) {
          owned_ = false;
          owned_text_.reset();
          ++changes_;
        }
        break;
      case PropertyNotify:
        // A requestor deletes the property once it has taken a chunk, which asks for the next one.
        // Events for new values, such as those from our own writes, need no action.
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Obsolete clients pass no property: the target names it.
    Atom property = req.property != None ? req.property : req.target;
    // None tells the requestor that it was refused. It stays so unless a branch below stores an
    // answer, and the reply is sent either way because the requestor waits for it.
    reply.property = None;
    // A request stamped before we took the selection was meant for the previous owner: with
    // own_time_ at 5000, 4900 is refused and 5000 is served.
    const bool ours = owned_ && owned_text_ && req.selection == clipboard_ && req.owner == window_ &&
                      (req.time == CurrentTime || req.time >= own_time_);
    if (ours) {
      if (req.target == targets_) {
        // Xlib expects format 32 data as an array of long, the same size as Atom, so the list can
        // be passed unchanged.
        std::vector<Atom> list{targets_, timestamp_, utf8_, text_plain_utf8_};
        if (owned_marked_) list.push_back(marker_);
        XChangeProperty(display_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (req.target == timestamp_) {
        long t = static_cast<long>(own_time_);
        XChangeProperty(display_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == text_plain_utf8_) {
        send_text(req.requestor, property, req.target);
        reply.property = property;
      } else if (req.target == marker_ && owned_marked_) {
        // Being listed in TARGETS is what marks the text for read_on_thread(); this byte merely
        // answers a client that asks for the marker itself.
        unsigned char one = 1;
        XChangeProperty(display_, req.requestor, property, marker_, 8, PropModeReplace, &one, 1);
        reply.property = property;
      }
    }
    XEvent ev{};
    ev.xselection = reply;
    // Sent after the property is written, because the requestor may read it as soon as this event
    // arrives.
    XSendEvent(display_, req.requestor, False, NoEventMask, &ev);
    XFlush(display_);
  }

  void send_text(Window requestor, Atom property, Atom type) {
    const auto& data = *owned_text_;
    if (data.size() <= chunk_) {
      XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      return;
    }
    // Large text goes in chunks: announce INCR, then one chunk each time the requestor deletes
    // the property, and a zero-length chunk at the end.
    XSelectInput(display_, requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back(OutgoingTransfer{requestor, property, type, owned_text_, 0, std::chrono::steady_clock::now()});
  }

  void continue_transfer(Window window, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      // For 600 KiB in chunks of 256 KiB, n is 256, 256, 88 and then 0 KiB. The empty write is the
      // end mark, and only after it is the record removed.
      const std::size_t left = it->data->size() - it->offset;
      const std::size_t n = std::min(left, chunk_);
      XChangeProperty(display_, window, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
      it->offset += n;
      it->last_activity = std::chrono::steady_clock::now();
      if (n == 0) finish_transfer(it);
      XFlush(display_);
      return;
    }
  }

  void finish_transfer(std::list<OutgoingTransfer>::iterator it) {
    // Copied first, since erasing the record invalidates the iterator. The mask covers the whole
    // window, so it is cleared only when no other transfer goes there; otherwise that one would
    // get no more delete events and stall.
    Window requestor = it->requestor;
    transfers_.erase(it);
    const bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                        [&](const OutgoingTransfer& t) { return t.requestor == requestor; });
    if (!still_used) XSelectInput(display_, requestor, NoEventMask);
  }

  void drop_idle_transfers() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      // Taken before finish_transfer() can erase the current element.
      auto next = std::next(it);
      if (now - it->last_activity > kIncrSendIdleTimeout) finish_transfer(it);
      it = next;
    }
  }

  // ---- reading another owner's selection ----

  struct Converted {
    Atom type = None;
    int format = 0;
    std::string bytes;
  };

  std::optional<Converted> fetch_property(bool delete_it) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length counts 4-byte units, nearly 2 GiB, so the property is fetched in one call.
    // Deleting it also tells an INCR owner to send the next chunk.
    if (XGetWindowProperty(display_, window_, transfer_property_, 0, 0x1FFFFFFF, delete_it ? True : False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    Converted c;
    c.type = type;
    c.format = format;
    if (data != nullptr) {
      // In memory a 32-bit item is a long: four atoms take 32 bytes on 64-bit Linux, not 16.
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      c.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return c;
  }

  // None: the owner refused the target.
  std::optional<Converted> convert(Atom target) {
    // Removes what an earlier, abandoned conversion may have left, so that it is not read as this
    // answer.
    XDeleteProperty(display_, window_, transfer_property_);
    XConvertSelection(display_, clipboard_, target, transfer_property_, window_, CurrentTime);
    XFlush(display_);
    XEvent ev;
    auto is_reply = [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == clipboard_ &&
             e.xselection.target == target;
    };
    if (!wait_for(is_reply, std::chrono::steady_clock::now() + kOwnerAnswerTimeout, ev)) {
      throw Error("The clipboard owner did not answer in time");
    }
    if (ev.xselection.property == None) return std::nullopt;
    // For an INCR answer, this deletion is the signal that starts the chunks.
    auto first = fetch_property(true);
    if (!first) return std::nullopt;
    XFlush(display_);
    if (first->type != incr_) return first;

    Converted all;
    // The event for the INCR notice itself came before the reply and was passed over while waiting
    // for it, so the first match here belongs to the first chunk.
    for (;;) {
      auto is_chunk = [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == transfer_property_ &&
               e.xproperty.state == PropertyNewValue;
      };
      if (!wait_for(is_chunk, std::chrono::steady_clock::now() + kOwnerAnswerTimeout, ev)) {
        throw Error("The clipboard owner did not answer in time");
      }
      auto chunk = fetch_property(true);
      XFlush(display_);
      if (!chunk) throw Error("The clipboard transfer was interrupted");
      if (chunk->bytes.empty()) return all;
      all.type = chunk->type;
      all.format = chunk->format;
      // Checked before appending, so the collected text stays within the limit.
      if (all.bytes.size() + chunk->bytes.size() > kMaxReadBytes) {
        XDeleteProperty(display_, window_, transfer_property_);
        throw Error("The clipboard text is larger than 64 MiB");
      }
      all.bytes += chunk->bytes;
    }
  }

  ClipboardContent read_on_thread() {
    // Text we own comes straight from memory, without a round trip through the server.
    if (owned_) return ClipboardContent{owned_text_ ? std::optional<std::string>(*owned_text_) : std::nullopt, owned_marked_};
    if (XGetSelectionOwner(display_, clipboard_) == None) return ClipboardContent{};
    ClipboardContent content;
    std::vector<Atom> offered;
    bool know_targets = false;
    // An owner that refuses TARGETS leaves know_targets false, and the text targets are then tried
    // unseen. One that does not answer at all ends the read with an exception.
    if (auto t = convert(targets_); t && t->format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(t->bytes.data());
      offered.assign(atoms, atoms + t->bytes.size() / sizeof(Atom));
      know_targets = true;
    }
    auto offers = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
    content.marked = offers(marker_);
    // In order of preference: UTF8_STRING, its MIME name only when the first is not offered, and
    // Latin-1 last. A refused target or one not made of bytes leads on to the next.
    std::vector<Atom> tries;
    if (!know_targets || offers(utf8_)) tries.push_back(utf8_);
    if (know_targets && !offers(utf8_) && offers(text_plain_utf8_)) tries.push_back(text_plain_utf8_);
    if (!know_targets || offers(XA_STRING)) tries.push_back(XA_STRING);
    for (Atom target : tries) {
      auto got = convert(target);
      if (!got || got->format != 8) continue;
      content.text = target == XA_STRING ? latin1_to_utf8(got->bytes) : std::move(got->bytes);
      return content;
    }
    return content;
  }

  Time server_time() {
    // Appending nothing leaves the property as it is, yet the server still sends a property event,
    // which carries its current time.
    XChangeProperty(display_, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display_);
    XEvent ev;
    auto is_stamp = [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == time_property_;
    };
    if (!wait_for(is_stamp, std::chrono::steady_clock::now() + kOwnerAnswerTimeout, ev)) return CurrentTime;
    return ev.xproperty.time;
  }

  void write_on_thread(std::string text, bool marked) {
    Time t = server_time();
    XSetSelectionOwner(display_, clipboard_, window_, t);
    // The server silently ignores a claim older than the last change of the selection, so success
    // has to be read back.
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
      throw Error("Cannot take ownership of the clipboard");
    }
    // Set only after ownership is confirmed, so a failed write leaves these fields alone. No event
    // is handled in between, so no request sees the new ownership with the old text.
    owned_ = true;
    owned_text_ = std::make_shared<const std::string>(std::move(text));
    owned_marked_ = marked;
    own_time_ = t;
    ++changes_;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_, targets_, timestamp_, utf8_, text_plain_utf8_, incr_, marker_;
  Atom transfer_property_, time_property_;
  int fixes_event_base_ = -1;
  std::size_t chunk_ = kMaxChunk;
  int wake_[2] = {-1, -1};

  // Thread state (the X thread only).
  bool owned_ = false;
  std::shared_ptr<const std::string> owned_text_;
  bool owned_marked_ = false;
  Time own_time_ = CurrentTime;
  std::list<OutgoingTransfer> transfers_;

  // Atomic because change_count() reads it on the caller's thread while the X thread adds to it.
  std::atomic<std::uint64_t> changes_{0};
  static constexpr const char* kConnectionLost = "The X connection of the clipboard was lost";
  // Only raises the flag; run() and wait_for() check it on each round and then stop using the
  // connection.
  static void on_connection_lost(Display*, void* self) { static_cast<X11Clipboard*>(self)->lost_ = true; }
  std::atomic<bool> lost_{false};
  std::condition_variable lost_cv_;  // wakes the thread once the connection is lost
  std::mutex jobs_mutex_;  // guards jobs_ and stopping_
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> open_system_clipboard() { return std::make_unique<X11Clipboard>(); }

}  // namespace loomview::platform
