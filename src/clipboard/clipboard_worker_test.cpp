/*
 * Drives the clipboard worker from outside: commands go in through its handle, text and status
 * messages come out of a session channel, and a back end plays the clipboard. Most tests use
 * Fixture, which joins these over a scriptable in-memory desktop; others plug in back ends that
 * block a read or report their own destruction. The worker runs on its own thread, so a test first
 * waits, with a time limit, for a message, a read count or a log line. Message numbers often carry
 * the proof: a text arriving as number 1 means no text was sent before it.
 */
#include "clipboard/clipboard_worker.h"

#include "common/log.h"
#include "platform/fake/memory_clipboard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace loomview::clipboard {
namespace {

using namespace std::chrono_literals;
using proto::SessionMessage;

constexpr auto kWait = 10s;  // an upper bound for a worker that is working, never a timing check

template <typename Pred>
bool eventually(Pred pred) {
  // The steady clock keeps the limit right even if the system time is changed during a test.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

proto::ClipboardMessage peer_text(std::string content, int format = 0) {
  proto::ClipboardMessage m;
  m.set_format(format);
  // Differs from the numbers the tests expect on outgoing text, so a peer's number copied into a
  // reply would show.
  m.set_sequence(77);
  m.set_content(std::move(content));
  return m;
}

// A worker over a scriptable desktop clipboard, with the session's outgoing channel.
struct Fixture {
  explicit Fixture(std::optional<ClipboardFocus> focus = std::nullopt, std::size_t outgoing_capacity = 64)
      : desktop(std::make_shared<platform::MemoryClipboard>()) {
    auto channel = make_channel<SessionMessage>(outgoing_capacity);
    outgoing = std::move(channel.receiver);
    // Copied before the move below gives the original to the worker. While this copy exists the
    // channel stays open, so a test that waits for it to close must reset the copy first.
    sender = channel.sender;
    // The opener captures its own shared pointer rather than the fixture, so it stays usable if
    // the worker thread outlasts the fixture.
    auto shared = desktop;
    worker = spawn_clipboard_worker(std::move(channel.sender),
                                    std::make_unique<SystemTextClipboard>([shared] { return shared; }), focus);
  }

  SessionMessage next() {
    auto [status, message] = outgoing.receive_for(kWait);
    EXPECT_EQ(status, ReceiveStatus::value);
    // After a timeout the caller gets an empty message, so its own checks fail instead of reading
    // an empty optional.
    return message.value_or(SessionMessage{});
  }

  // Waits until the worker has read the clipboard `n` more times: every poll before that is done.
  void await_reads(std::size_t n) {
    // Counted from the moment of the call: with 5 reads done and n = 2, the wait ends at 7. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    const auto start = desktop->reads();
    ASSERT_TRUE(eventually([&] { return desktop->reads() >= start + n; }));
  }

  void send(ClipboardCommand c) { send_clipboard_command(worker, std::move(c)); }

  std::shared_ptr<platform::MemoryClipboard> desktop;
  Receiver<SessionMessage> outgoing;
  Sender<SessionMessage> sender;  // for tests that fill the channel
  // Declared last and so destroyed first: the handle goes before the receiver and the desktop
  // pointer.
  ClipboardWorker worker;
};

// The same number must stand on the session message and on the clipboard message inside it.
void expect_text(const SessionMessage& m, std::uint64_t seq, const std::string& text) {
  ASSERT_TRUE(m.has_clipboard());
  EXPECT_EQ(m.type(), 10);
  EXPECT_EQ(m.sequence(), seq);
  EXPECT_EQ(m.timestamp(), 0u);
  EXPECT_EQ(m.clipboard().format(), 0);
  EXPECT_EQ(m.clipboard().sequence(), seq);
  EXPECT_EQ(m.clipboard().content(), text);
}

void expect_status(const SessionMessage& m, const std::string& text) {
  ASSERT_TRUE(m.has_control());
  EXPECT_EQ(m.type(), 7);
  // Status messages carry 0 and use up no text number: in SizeLimitBothWays a status comes first
  // and the first text is still number 1.
  EXPECT_EQ(m.sequence(), 0u);
  EXPECT_EQ(m.control().command(), proto::ClipboardStatus);
  EXPECT_EQ(m.control().message(), text);
  EXPECT_FALSE(m.control().succeeded());
}

TEST(ClipboardText, Rules) {
  // The limit is inclusive: 1,048,576 bytes pass and one more fails.
  const std::string max(kMaxClipboardText, 'a');
  EXPECT_EQ(validate_clipboard_text(max), std::nullopt);
  EXPECT_EQ(validate_clipboard_text(max + "a"), "Clipboard text exceeds 1 MiB");
  // The explicit length matters: built from the bare literal, the string would end at the NUL and
  // hold only "a".
  EXPECT_EQ(validate_clipboard_text(std::string("a\0b", 3)), "Clipboard text contains NUL");

  // An empty error marks a payload that must be accepted with its text unchanged.
  struct Case {
    std::string content;
    int format;
    std::string error;
  } cases[] = {
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", 0, ""},
      {max, 0, ""},
      {max + "a", 0, "Clipboard text exceeds 1 MiB"},
      {"ok", 1, "Only text clipboard transfer is supported"},
      {"\xC3(", 0, "Clipboard is not valid UTF-8"},
      {"\xC0\xAF", 0, "Clipboard is not valid UTF-8"},        // overlong
      {"\xED\xA0\x80", 0, "Clipboard is not valid UTF-8"},    // surrogate
      {"\xF4\x90\x80\x80", 0, "Clipboard is not valid UTF-8"},  // past U+10FFFF
      {std::string("a\0b", 3), 0, "Clipboard text contains NUL"},
  };
  for (const auto& c : cases) {
    auto checked = accept_clipboard_payload(peer_text(c.content, c.format));
    // Only the first 16 bytes are printed, since some cases are over 1 MiB long.
    EXPECT_EQ(checked.error, c.error) << c.content.substr(0, 16);
    if (c.error.empty()) {
      EXPECT_EQ(checked.text, c.content);
    }
  }
}

TEST(HostClipboard, SyncOnDoesNotPushExistingTextButLaterChangesAndRequests) {
  Fixture f;
  f.desktop->copy_from_other_app("already there");
  f.send(SetSync{true});
  f.await_reads(3);  // rebaseline, the immediate poll, and a timed poll: none may send
  f.desktop->copy_from_other_app("copied later");
  // Had the existing text been pushed, it would arrive here first, as number 1.
  expect_text(f.next(), 1, "copied later");
  // Unchanged text is sent again only on request, with a new number.
  f.send(Request{});
  expect_text(f.next(), 2, "copied later");
}

TEST(HostClipboard, AppliedTextIsMarkedAndNotEchoed) {
  Fixture f;
  f.send(SetSync{true});
  f.send(Apply{peer_text("from the peer")});
  // Waits until the apply has landed; a local copy made earlier could be overwritten by it.
  ASSERT_TRUE(eventually([&] { return f.desktop->snapshot().text == "from the peer"; }));
  EXPECT_TRUE(f.desktop->snapshot().marked);
  f.await_reads(2);  // at least one whole poll saw the applied text
  f.desktop->copy_from_other_app("local");
  // An echo of the applied text would be received here in place of "local".
  expect_text(f.next(), 1, "local");
}

TEST(HostClipboard, SizeLimitBothWays) {
  Fixture f;
  const std::string max(kMaxClipboardText, 'x');
  f.send(Apply{peer_text(max)});
  f.send(Apply{peer_text(max + "y")});
  // An apply that succeeds sends nothing back, so the first message already belongs to the second
  // apply.
  expect_status(f.next(), "Clipboard apply failed: Clipboard text exceeds 1 MiB");
  EXPECT_EQ(f.desktop->snapshot().text, max);  // the failed apply left the first text

  f.desktop->copy_from_other_app(max);
  // This test never turns sync on; each local copy is read because of the request after it.
  f.send(Request{});
  expect_text(f.next(), 1, max);
  f.desktop->copy_from_other_app(max + "y");
  f.send(Request{});
  expect_status(f.next(), "Clipboard read failed: Clipboard text exceeds 1 MiB");
  f.desktop->copy_from_other_app(std::string("a\0b", 3));
  f.send(Request{});
  expect_status(f.next(), "Clipboard read failed: Clipboard text contains NUL");
  f.send(Apply{peer_text("x", 2)});
  expect_status(f.next(), "Clipboard apply failed: Only text clipboard transfer is supported");
}

TEST(HostClipboard, ReadErrorsOnPollsAreLoggedOnceAndReportedOnRequest) {
  // In place before the fixture starts the worker, so no log line is missed.
  log::Capture capture;
  Fixture f;
  // A clipboard without text: read_text turns it into an error with the empty-clipboard wording.
  f.desktop->copy_from_other_app(std::nullopt);
  f.send(SetSync{true});
  f.await_reads(4);
  const std::string line = "Clipboard read failed: " + std::string(platform::kClipboardEmptyText);
  // At least four reads failed in the same way, yet only one line was logged.
  EXPECT_EQ(capture.count(line), 1u);
  f.send(Request{});
  expect_status(f.next(), line);
  // A request logs the failure again even though the polls had already reported it.
  EXPECT_EQ(capture.count(line), 2u);
}

TEST(HostClipboard, FullSessionChannelRetriesWithNewNumber) {
  log::Capture capture;
  Fixture f(std::nullopt, 1);
  ASSERT_EQ(f.sender.try_send(SessionMessage{}), TrySend::sent);  // the channel is now full
  f.send(SetSync{true});
  // A copy made before the rebaseline would be taken as the starting point and not sent.
  f.await_reads(2);  // past the rebaseline
  f.desktop->copy_from_other_app("waiting");
  // Two log lines mean two refused sends, so the retry is seen to repeat.
  ASSERT_TRUE(eventually([&] { return capture.count("Clipboard queue full; retry transfer") >= 2; }));
  EXPECT_FALSE(f.next().has_clipboard());  // the filler
  auto m = f.next();
  ASSERT_TRUE(m.has_clipboard());
  EXPECT_EQ(m.clipboard().content(), "waiting");
  // Each refused try uses up a number: after at least two, 1 and 2 are gone and the text arrives
  // as 3 or higher.
  EXPECT_GE(m.sequence(), 3u);
}

TEST(HostClipboard, InMemoryBackEndSendsOnlyOnRequest) {
  auto channel = make_channel<SessionMessage>(64);
  auto worker = start_host_clipboard(std::move(channel.sender), true);
  send_clipboard_command(worker, SetSync{true});
  send_clipboard_command(worker, Apply{peer_text("kept in memory")});
  send_clipboard_command(worker, Request{});
  auto [status, m] = channel.receiver.receive_for(kWait);
  ASSERT_EQ(status, ReceiveStatus::value);
  // Number 1 shows that sync alone sent nothing for the applied text.
  expect_text(*m, 1, "kept in memory");
  // The worker ends when its last handle goes; it then lets go of the session's channel.
  worker = ClipboardWorker();
  EXPECT_EQ(channel.receiver.receive_for(kWait).first, ReceiveStatus::closed);
}

// A back end whose first read blocks until released, to hold the worker inside a command.
class BlockingClipboard final : public TextClipboard {
 public:
  std::string read_text() override {
    std::unique_lock lock(m);
    // Set under the lock and announced, so a test can wait until the worker is really inside the
    // read. Once released is true, later reads return at once.
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return "";
  }
  void write_marked_text(const std::string&) override {}
  std::optional<std::string> read_marked_text() override { return std::nullopt; }
  // Guards both flags; the tests lock it too.
  std::mutex m;
  std::condition_variable cv;
  bool blocked = false;
  bool released = false;
};

TEST(ClipboardCommands, SeventeenthQueuedCommandIsDropped) {
  log::Capture capture;
  auto channel = make_channel<SessionMessage>(64);
  auto backend = std::make_unique<BlockingClipboard>();
  // Ownership moves to the worker below; this pointer stays usable here because the worker's
  // handle lives to the end of the test.
  auto* blocking = backend.get();
  auto worker = spawn_clipboard_worker(channel.sender, std::move(backend));
  send_clipboard_command(worker, Request{});
  {
    std::unique_lock lock(blocking->m);
    // The request has now left the queue, so the commands that follow meet an empty one.
    ASSERT_TRUE(blocking->cv.wait_for(lock, kWait, [&] { return blocking->blocked; }));
  }
  // Sixteen commands fit while the worker is held, and the next one is refused and logged.
  for (int i = 0; i < 16; ++i) send_clipboard_command(worker, SetSync{false});
  EXPECT_EQ(capture.count("Clipboard operation unavailable: sending on a full channel"), 0u);
  send_clipboard_command(worker, SetSync{false});
  EXPECT_EQ(capture.count("Clipboard operation unavailable: sending on a full channel"), 1u);
  {
    std::lock_guard lock(blocking->m);
    blocking->released = true;
  }
  blocking->cv.notify_all();
  // The worker goes on: the Request's text arrives.
  EXPECT_TRUE(channel.receiver.receive_for(kWait).second.has_value());
  // A default-made handle has no worker behind it, which is reported as a closed channel.
  send_clipboard_command(ClipboardWorker(), Request{});
  EXPECT_EQ(capture.count("Clipboard operation unavailable: sending on a closed channel"), 1u);
}

// A back end that reports when the worker drops it.
class DroppedClipboard final : public TextClipboard {
 public:
  // The flag is shared because the test reads it after the back end is gone.
  explicit DroppedClipboard(std::shared_ptr<std::atomic<bool>> dropped) : dropped_(std::move(dropped)) {}
  ~DroppedClipboard() override { *dropped_ = true; }
  std::string read_text() override { return ""; }
  void write_marked_text(const std::string&) override {}
  std::optional<std::string> read_marked_text() override { return std::nullopt; }

 private:
  std::shared_ptr<std::atomic<bool>> dropped_;
};

// Exit waits for this: a worker still closing its display while the process exits would crash it.
TEST(ClipboardCommands, TheWaitForWorkersEndsOnceEveryDroppedHandlesWorkerHasLetGoOfItsBackEnd) {
  auto channel = make_channel<SessionMessage>(64);
  auto backend = std::make_unique<BlockingClipboard>();
  auto* blocking = backend.get();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto worker = spawn_clipboard_worker(channel.sender, std::move(backend));
  auto other = spawn_clipboard_worker(channel.sender, std::make_unique<DroppedClipboard>(dropped));
  send_clipboard_command(worker, Request{});
  {
    std::unique_lock lock(blocking->m);
    ASSERT_TRUE(blocking->cv.wait_for(lock, kWait, [&] { return blocking->blocked; }));
  }
  // Dropping a handle does not wait for its worker: the blocked one is still in its read when
  // control returns here.
  other = ClipboardWorker();
  worker = ClipboardWorker();
  // One worker is still inside a read: the wait gives up.
  EXPECT_FALSE(wait_for_clipboard_workers(200ms));
  {
    std::lock_guard lock(blocking->m);
    blocking->released = true;
  }
  blocking->cv.notify_all();
  EXPECT_TRUE(wait_for_clipboard_workers(kWait));
  EXPECT_TRUE(*dropped);
}

TEST(ViewerClipboard, MarkedTextIsAdoptedOnFocusOtherTextIsSent) {
  auto focus = std::make_shared<std::atomic<bool>>(false);
  Fixture f(focus);
  f.desktop->write("written by a remote session", true);
  // Stored before the command is sent, so the worker sees the focus when it handles SetSync.
  focus->store(true);
  f.send(SetSync{true});  // adopts the marked text silently: the request below is the first send
  f.send(Request{});
  expect_text(f.next(), 1, "written by a remote session");
  // The one write is the test's own; adopting the text did not write it back.
  EXPECT_EQ(f.desktop->writes(), 1u);

  focus->store(false);
  // Lets the worker notice that the focus is gone, so that the next SetSync counts as a return.
  f.send(SetSync{true});
  f.desktop->copy_from_other_app("copied while away");
  focus->store(true);
  f.send(SetSync{true});
  // The text copied meanwhile has no marker, so it is sent instead of adopted.
  expect_text(f.next(), 2, "copied while away");
}

TEST(ViewerClipboard, InactiveViewerNeitherReadsNorWrites) {
  auto focus = std::make_shared<std::atomic<bool>>(false);
  Fixture f(focus);
  f.desktop->copy_from_other_app("local");
  f.send(SetSync{true});
  f.send(Apply{peer_text("ignored")});
  f.send(Request{});
  // Without this the fixture's own sender would keep the channel open after the worker ends.
  f.sender.reset();
  f.worker = ClipboardWorker();  // the worker takes every queued command, then ends
  // Closed on the first receive means that no text or status was queued before the end.
  EXPECT_EQ(f.outgoing.receive_for(kWait).first, ReceiveStatus::closed);
  EXPECT_EQ(f.desktop->reads(), 0u);
  EXPECT_EQ(f.desktop->writes(), 0u);
}

TEST(ViewerClipboard, FocusInspectionFailureIsLogged) {
  log::Capture capture;
  auto focus = std::make_shared<std::atomic<bool>>(true);
  Fixture f(focus);
  f.desktop->fail_with("clipboard held elsewhere");
  f.send(SetSync{false});
  f.send(Apply{peer_text("x")});
  // The first message belongs to the apply: the failed focus inspection went to the log and not to
  // the peer.
  expect_status(f.next(), "Clipboard apply failed: clipboard held elsewhere");
  EXPECT_EQ(capture.count("Clipboard focus inspection failed: clipboard held elsewhere"), 1u);
}

}  // namespace
}  // namespace loomview::clipboard
