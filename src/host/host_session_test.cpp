/*
 * Runs whole host sessions over a loopback TCP connection, with a test controller at the other
 * end, and checks what a session streams, applies and refuses, and the order in which it closes.
 * SessionRig supplies the services, several of which report to one shared Timeline when they end.
 * A test adjusts the rig's services or inputs first, then starts serve(), drives the controller,
 * and waits for the session's result before it looks at what was recorded. The last test needs no
 * session: it drives UnauthenticatedReader over fixed bytes.
 */
#include "host/host_session.h"

#include "codec/screen_codec.h"
#include "common/log.h"
#include "host/host_session_test_support.h"
#include "files/file_session.h"
#include "tests/support/temp_dir.h"
#include "platform/fake/fake_display_mode_system.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Runtime;
using test::TestController;

constexpr const char* kPassword = "correct horse";

// The order in which the session's parts end, as they report it.
class Timeline {
 public:
  // Events arrive from the supervision's side as well as from the session's, while the test may be
  // reading, hence the lock.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // An event that was not reported gives the number of events, so index(x) < events().size() means
  // that x happened. The search runs on one copy, since two calls of events() would give iterators
  // of different vectors.
  std::size_t index(const std::string& what) const {
    auto e = events();
    return static_cast<std::size_t>(std::find(e.begin(), e.end(), what) - e.begin());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The synthetic picture behind a desktop source, which reports when the supervision drops it. It
// holds the timeline, since a supervision that is not waited for may drop it after the test.
class ObservedCapturer final : public capture::ScreenCapturer {
 public:
  ObservedCapturer(std::shared_ptr<Timeline> timeline, std::uint64_t w, std::uint64_t h)
      : timeline_(std::move(timeline)), inner_(w, h) {}
  // The session moves its capturer into the supervision, so its destruction marks the point where
  // the supervision has let go of the display.
  ~ObservedCapturer() override { timeline_->add("supervision ended"); }
  capture::CapturedFrame capture() override { return inner_.capture(); }
  // The display's name contains "Synthetic", so the session asks for an in-memory clipboard
  // although inputs.synthetic is false. The steps that look at inputs.synthetic itself, such as
  // showing the desktop, still run as for a real display.
  capture::DisplayInfo display_info() const override { return inner_.display_info(); }

 private:
  std::shared_ptr<Timeline> timeline_;
  capture::SyntheticCapturer inner_;
};

// Held by both the rig and the backend, because the backend goes with the session while the test
// reads the events afterwards.
struct SharedInputLog {
  std::mutex mutex;
  std::vector<proto::InputEvent> events;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

class LoggingBackend final : public input::InputBackend {
 public:
  explicit LoggingBackend(std::shared_ptr<SharedInputLog> log) : log_(std::move(log)) {}
  void inject(const proto::InputEvent& event) override {
    std::lock_guard lock(log_->mutex);
    log_->events.push_back(event);
  }
  void set_geometry(std::uint64_t, std::uint64_t) override {}

 private:
  std::shared_ptr<SharedInputLog> log_;
};

// Turns the release of the keep-awake into a timeline event. The log is not part of the timeline,
// so the event's text says whether the closing log line was already there at that moment.
class TimelinePower final : public platform::PowerRequests {
 public:
  explicit TimelinePower(Timeline& timeline, log::Capture& logs) : timeline_(timeline), logs_(logs) {}
  std::error_code set_thread_execution_state(std::uint32_t flags) override {
    // Calls with other flags succeed without leaving an event.
    if (flags == platform::kReleaseAwakeState) {
      timeline_.add(logs_.contains("Host session with 127.0.0.1 concluded") ? "wake stopped after log"
                                                                             : "wake stopped");
    }
    return {};
  }

 private:
  Timeline& timeline_;
  log::Capture& logs_;
};

// A host session on one accepted loopback connection, its parts replaced by observable ones.
struct SessionRig {
  // The order of the members matters: hash needs hasher, display needs display_system, and
  // services and inputs are built last from the members above them. The runtime comes first, so it
  // is destroyed after the acceptor that uses its io context.
  Runtime rt;
  log::Capture logs;
  std::shared_ptr<Timeline> timeline_ptr = std::make_shared<Timeline>();
  Timeline& timeline = *timeline_ptr;
  // Port 0 lets the system pick a free port, which address() reads back.
  tcp::acceptor acceptor{rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<const PasswordHasher> hasher = std::make_shared<PasswordHasher>();
  std::string hash = hash_password(*hasher, kPassword);
  std::shared_ptr<FailedAttemptTable> attempts = std::make_shared<FailedAttemptTable>();
  std::shared_ptr<SharedInputLog> input = std::make_shared<SharedInputLog>();
  std::shared_ptr<platform::FakeDisplayModeSystem> display_system = std::make_shared<platform::FakeDisplayModeSystem>();
  platform::ConsoleDisplayModes display{display_system};
  std::shared_ptr<TimelinePower> power = std::make_shared<TimelinePower>(timeline, logs);
  // The callbacks capture this, so a rig must stay where it was made and outlive the session that
  // uses them.
  HostSessionServices services = make_services();
  HostSessionInputs inputs = make_inputs();

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  HostSessionServices make_services() {
    HostSessionServices s = HostSessionServices::defaults();
    s.auth.start_host_service = [](bool) { return host_service::start_host_service_client(false); };
    s.auth.local_secure_attention_available = [] { return false; };
    s.start_display_wake = [this](bool) { return start_display_wake_thread(false, power); };
    s.show_host_desktop = [this] { timeline.add("desktop shown"); };
    s.desktop_capturer = [this] { return std::make_unique<ObservedCapturer>(timeline_ptr, 64, 48); };
    s.input_backend = [this](bool, std::uint64_t, std::uint64_t) { return std::make_unique<LoggingBackend>(input); };
    s.new_console_state = [this] {
      ConsoleServices cs;
      cs.display = &display;
      cs.host_log = [this](std::string_view m) {
        // The restore is recognised by its log text; other messages leave no event.
        if (m.find("restored") != std::string_view::npos) timeline.add("console restored");
      };
      ConsoleResolution state = new_console_resolution(false, cs);
      state.changed = true;  // as after a switch made for the controller
      return state;
    };
    // Reached from the session's teardown, on success, failure and cancellation alike. The event
    // is added before the client is actually closed.
    s.close_host_service = [this](const host_service::HostServiceClient& c) {
      timeline.add("host service closed");
      host_service::close_host_service_client(c);
    };
    // Fixed answers keep the result independent of the desktop, remote session and lock state of
    // the machine that runs the test.
    s.supervision_machine.user_desktop_capturable = [] { return true; };
    s.supervision_machine.is_remote_session = [] { return false; };
    s.supervision_machine.current_session_lock_state = [] { return platform::SessionLockState::Unlocked; };
    s.supervision_machine.host_log = [](std::string_view) {};
    s.handler_machine.user_desktop_capturable = [] { return true; };
    return s;
  }

  HostSessionInputs make_inputs() {
    HostSessionInputs in;
    // The label appears in the session's log lines and is the key under which failed attempts are
    // counted, so the tests look for this exact text.
    in.peer_label = "127.0.0.1";
    in.password_hash = hash;
    in.hasher = hasher;
    in.attempts = attempts;
    // The session uses this size only for a synthetic source; here the size comes from the desktop
    // capturer, which is also 64 by 48.
    in.width = 64;
    in.height = 48;
    return in;
  }

  // Accepts one connection and serves it.
  asio::awaitable<void> serve() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // The stream is set on a copy, so the rig's inputs stay without one. Inputs and services are
    // copied only after the accept, so a test must change them before it starts serve().
    HostSessionInputs in = inputs;
    in.stream = transport::make_tcp_stream(std::move(socket));
    co_await serve_host_session(std::move(in), services);
  }
};

TEST(HostSession, StreamsTheSourceAppliesInputAndClosesInOrder) {
  SessionRig rig;
  auto session = rig.rt.spawn(rig.serve());

  const std::size_t frames = 8;
  std::vector<proto::VideoPacket> packets;
  rig.rt.run([&]() -> asio::awaitable<void> {
    auto c = co_await TestController::connect(rig.address(), kPassword);
    EXPECT_TRUE(c.result.authenticated());
    for (std::size_t i = 0; i < frames; ++i) packets.push_back(co_await c.next_packet());

    proto::InputEvent move;
    move.mutable_mouse_move()->set_x(10);
    move.mutable_mouse_move()->set_y(20);
    co_await c.send(proto::wrap_input_event(move));
    proto::InputEvent key;
    key.mutable_key()->set_key_code(4);
    key.mutable_key()->set_state(1);
    co_await c.send(proto::wrap_input_event(key));
    // Waits up to 500 times 10 ms, 5 seconds, for both events to be applied; otherwise the
    // disconnect could come before them.
    for (int i = 0; i < 500 && rig.input->size() < 2; ++i) co_await test::sleep_for(10ms);
    // An abrupt end of the controller: the connection simply goes.
  }());

  // Waiting with a limit first makes a session that does not end a failed assertion, where get()
  // alone would block.
  ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
  // get() rethrows what the session threw; a controller that simply goes is a normal end.
  EXPECT_NO_THROW(session.get());

  ASSERT_EQ(packets.size(), frames);
  EXPECT_TRUE(packets.front().is_keyframe());
  // A second capturer of the same size gives the same pictures from the start, so packet i must
  // decode to its capture i. A frame lost, repeated or out of order would show as a mismatch.
  capture::SyntheticCapturer reference(64, 48);
  codec::ScreenDecoder decoder;
  for (std::size_t i = 0; i < frames; ++i) {
    EXPECT_EQ(decoder.apply(packets[i]).data, reference.capture().data) << "frame " << i;
  }

  {
    std::lock_guard lock(rig.input->mutex);
    // The key still held when the controller went is released at the end of the session.
    ASSERT_EQ(rig.input->events.size(), 3u);
    EXPECT_TRUE(rig.input->events[0].has_mouse_move());
    EXPECT_EQ(rig.input->events[1].key().key_code(), 4u);
    EXPECT_EQ(rig.input->events[2].key().key_code(), 4u);
    EXPECT_NE(rig.input->events[2].key().state(), 1);
  }

  // The supervision is joined before the console mode goes back, the log line comes before the
  // keep-awake stops, and the host-service client is closed last.
  EXPECT_EQ(rig.timeline.events(),
            (std::vector<std::string>{"desktop shown", "supervision ended", "console restored", "wake stopped after log",
                                      "host service closed"}));
  // The session restores the mode itself and its teardown tries again; the second attempt must do
  // nothing.
  EXPECT_EQ(rig.display_system->restores(), 1);
  EXPECT_TRUE(rig.logs.contains("Active capture display: Synthetic Display (64x48)"));
  EXPECT_TRUE(rig.logs.contains("Client 127.0.0.1 authenticated successfully"));
}

TEST(HostSession, AnswersFileMessagesByTheGrantAndCancelsItsFileSessionAtTheEnd) {
  for (const bool view_only : {false, true}) {
    SCOPED_TRACE(view_only ? "view only" : "files granted");
    SessionRig rig;
    testing::TempDir dir;
    testing::write_file(dir / "a.txt", "abc");
    rig.inputs.file_transfer.share_dir = dir.path();
    rig.inputs.file_transfer.receive_dir = dir / "in";
    // Only the policy differs between the two runs. The session overwrites transfer_enabled with
    // what authentication granted before it starts the file worker, which the replaced service
    // checks.
    rig.inputs.policy.view_only = view_only;
    // Keeps the worker's own pointer type, since the test needs shared() after the session has
    // ended.
    files::WorkerFileSessionPtr started;
    rig.services.start_file_session = [&](Sender<proto::SessionMessage> out, const files::FileTransferOptions& o,
                                          bool host_side) -> files::FileSessionPtr {
      EXPECT_TRUE(host_side);
      EXPECT_EQ(o.transfer_enabled, !view_only);
      started = files::start_file_session(std::move(out), o, host_side);
      return started;
    };
    auto session = rig.rt.spawn(rig.serve());
    proto::FileTransferMessage answer;
    rig.rt.run([&]() -> asio::awaitable<void> {
      auto c = co_await TestController::connect(rig.address(), kPassword);
      proto::FileTransferMessage list;
      list.set_transfer_id("l1");
      list.mutable_file_list_request();
      co_await c.send(proto::wrap_file_transfer(list));
      // Video and other messages share the connection, so they are skipped until the file answer
      // comes.
      for (;;) {
        auto m = co_await transport::read_message(*c.stream);
        if (m.has_file_transfer()) {
          answer = m.file_transfer();
          break;
        }
      }
    }());
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    EXPECT_NO_THROW(session.get());
    EXPECT_EQ(answer.transfer_id(), "l1");
    // A controller without the grant still gets an answer under its own transfer id: a cancel with
    // the reason instead of a listing.
    if (view_only) {
      EXPECT_EQ(answer.file_cancel().reason(), "File transfer is disabled");
    } else {
      ASSERT_EQ(answer.file_list_response().files_size(), 1);
      EXPECT_EQ(answer.file_list_response().files(0).name(), "a.txt");
      EXPECT_EQ(answer.file_list_response().files(0).size(), 3u);
    }
    // The test still holds the handle: only the session's own cancel stops the worker.
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->shared().wait_worker_stopped(10s));
  }
}

TEST(HostSession, ACancelledSessionStillRestoresTheConsoleAndClosesTheHostService) {
  SessionRig rig;
  asio::cancellation_signal cancel;
  // The completion handler drops the session's exception and only reports the end. It refers to
  // locals of this test, so the test waits for it before going on.
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  // Spawned directly rather than through the runtime's helper, to bind the cancellation slot to
  // the whole session.
  asio::co_spawn(rig.acceptor.get_executor(), rig.serve(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));

  rig.rt.run([&]() -> asio::awaitable<void> {
    auto c = co_await TestController::connect(rig.address(), kPassword);
    EXPECT_TRUE(c.result.authenticated());
    // A packet shows that the supervision is already capturing, so the cancellation meets a
    // session with all its parts running.
    co_await c.next_packet();
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(ended_future.wait_for(10s), std::future_status::ready);
    // The connection closes with the session.
    bool closed = false;
    try {
      // Packets sent before the cancellation may still be waiting to be read, so reading goes on
      // until it fails, for at most 1,000 packets.
      for (int i = 0; i < 1000; ++i) co_await c.next_packet();
    } catch (const Error&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }());

  EXPECT_EQ(rig.display_system->restores(), 1);
  const auto events = rig.timeline.events();
  // Even cancelled, the session waits for the supervision before the console mode goes back.
  EXPECT_LT(rig.timeline.index("supervision ended"), rig.timeline.index("console restored"));
  EXPECT_LT(rig.timeline.index("console restored"), rig.timeline.index("host service closed"));
  // An event that did not happen has an index equal to the size. Together with the two comparisons
  // above, this shows that all three events took place.
  EXPECT_LT(rig.timeline.index("host service closed"), events.size());
  // The cancellation is rethrown before the closing log line is reached.
  EXPECT_FALSE(rig.logs.contains("concluded"));
}

// The clipboard starts after the writer task and the supervision, so its failure takes the
// session's start-up error path: the running flag is cleared, the writer is stopped and the error
// is passed on. The supervision is not waited for there.
TEST(HostSession, AClipboardThatCannotStartFailsTheSessionAfterTheWriterAndSupervisionStarted) {
  SessionRig rig;
  rig.services.start_clipboard = [](Sender<proto::SessionMessage>, bool) -> clipboard::ClipboardWorker {
    throw Error("Cannot start clipboard thread");
  };
  auto session = rig.rt.spawn(rig.serve());
  rig.rt.run([&]() -> asio::awaitable<void> {
    auto c = co_await TestController::connect(rig.address(), kPassword);
    // The result is sent before the session's parts are started, so the controller sees a
    // successful authentication even though the session then fails.
    EXPECT_TRUE(c.result.authenticated());
  }());
  ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
  try {
    session.get();
    ADD_FAILURE() << "the session succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Cannot start clipboard thread");
  }
  EXPECT_FALSE(rig.logs.contains("concluded"));
  // The teardown closes the client on this path too.
  EXPECT_LT(rig.timeline.index("host service closed"), rig.timeline.events().size());
  // The supervision was not waited for but stops by itself.
  for (int i = 0; i < 500 && rig.timeline.index("supervision ended") == rig.timeline.events().size(); ++i) {
    // Polls for up to 5 seconds, since the supervision may end after the session's future is
    // ready.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(rig.timeline.index("supervision ended"), rig.timeline.events().size());
}

// A frame header of the given length followed by that many bytes of an AuthResponse payload.
std::vector<std::uint8_t> response_frame(std::size_t body_length) {
  proto::AuthResponse r;
  // A tag as long as the wanted body is too long once the field headers are added, so the loop
  // below only has to shorten it.
  r.set_auth_tag(std::string(body_length, 'x'));
  proto::SessionMessage m = proto::wrap_auth_response(r);
  // Trim the tag until the encoded body has exactly the wanted length.
  while (m.ByteSizeLong() > body_length) {
    // Each character removed shortens the encoding by one byte, unless a length prefix shrinks as
    // well. Near 65,536 the prefixes stay at three bytes, so the exact length is reached.
    m.mutable_auth_response()->mutable_auth_tag()->pop_back();
  }
  std::vector<std::uint8_t> body;
  proto::encode_session_message(m, body);
  std::vector<std::uint8_t> frame(4 + body.size());
  // The length goes out with its highest byte first: 65,536 becomes 0, 1, 0, 0.
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

TEST(HostSession, BeforeAuthenticationFramesAreLimitedTo64KiB) {
  struct Case {
    std::size_t announced;
    std::string error;
    bool counted;
  };
  // The first body is exactly at the limit, so it passes the reader and fails as a wrong password.
  // The second is one byte over, and the third announces 64 MiB; both are refused from the header
  // alone.
  const std::vector<Case> cases{
      {65'536, "Client 127.0.0.1 authentication failed", true},
      {65'537, "Message exceeded maximum length (65537 bytes)", false},
      {67'108'864, "Message exceeded maximum length (67108864 bytes)", false},
  };
  for (const auto& c : cases) {
    SessionRig rig;
    auto session = rig.rt.spawn(rig.serve());
    rig.rt.run([&]() -> asio::awaitable<void> {
      auto socket = co_await transport::connect_tcp(rig.address());
      auto stream = transport::make_tcp_stream(std::move(socket));
      co_await transport::read_message(*stream);  // the challenge
      std::vector<std::uint8_t> frame;
      if (c.announced <= 65'536) {
        frame = response_frame(c.announced);
      } else {
        // No body follows, because the refusal comes with the fourth header byte. For 65,537 the
        // bytes are 0, 1, 0, 1.
        frame = {static_cast<std::uint8_t>(c.announced >> 24), static_cast<std::uint8_t>(c.announced >> 16),
                 static_cast<std::uint8_t>(c.announced >> 8), static_cast<std::uint8_t>(c.announced)};
      }
      co_await stream->write_all({asio::buffer(frame), asio::const_buffer()});
      try {
        // Keeps the connection open until the host answers or closes it. Either will do, as the
        // outcome is taken from the session's future.
        co_await transport::read_message(*stream);
      } catch (const Error&) {
      }
    }());
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    try {
      session.get();
      ADD_FAILURE() << "accepted " << c.announced;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    // Only a wrong password counts towards the lockout; the third would lock.
    rig.attempts->record_failed_attempt("127.0.0.1");
    rig.attempts->record_failed_attempt("127.0.0.1");
    // With the session's own failure counted, the two added here make three and the peer is locked
    // out; without it there are only two and it is not.
    EXPECT_EQ(rig.attempts->check_lockout("127.0.0.1").has_value(), c.counted) << c.announced;
  }
}

TEST(HostSession, UnauthenticatedReaderChecksTheLengthWhateverTheReadSizes) {
  // A stream over fixed bytes, read in pieces that straddle the frames.
  class Bytes final : public transport::ByteStream {
   public:
    explicit Bytes(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
    asio::awaitable<boost::system::error_code> read_exact(asio::mutable_buffer buffer) override {
      // Too few bytes left gives end of file and moves nothing, so at_ never passes the end and
      // the subtraction cannot wrap.
      if (buffer.size() > bytes_.size() - at_) co_return asio::error::eof;
      std::memcpy(buffer.data(), bytes_.data() + at_, buffer.size());
      at_ += buffer.size();
      co_return boost::system::error_code{};
    }
    asio::awaitable<boost::system::error_code> write_all(std::array<asio::const_buffer, 2>) override {
      co_return boost::system::error_code{};
    }

   private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
  };
  Runtime rt(1);
  // Two frames: 3 bytes, then one announcing 11 bytes against a limit of 10.
  Bytes inner({0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 11, 1, 2});
  UnauthenticatedReader reader(inner, 10);
  std::string error;
  rt.run([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 6> six{};
    std::array<std::uint8_t, 2> two{};
    std::array<std::uint8_t, 3> three{};
    // The reader splits this read into the 4 header bytes and 2 of the body, leaving one body byte
    // to come.
    EXPECT_FALSE(co_await reader.read_exact(asio::buffer(six)));  // header and half the body
    try {
      // The first byte, 'c', ends the body, and the second is stored as the first byte of the next
      // header.
      co_await reader.read_exact(asio::buffer(two));    // the body's end and the next header's start
      // The bytes 0, 0, 11 complete the header without a split, since 3 is not more than the 3
      // still needed. The length 11 exceeds 10 and the read throws, with the last two bytes left
      // in the stream.
      co_await reader.read_exact(asio::buffer(three));  // the rest of the header: refused
    } catch (const Error& e) {
      error = e.message();
    }
  }());
  EXPECT_EQ(error, "Message exceeded maximum length (11 bytes)");
}

}  // namespace
}  // namespace loomview::host
