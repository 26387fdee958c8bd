/*
 * Runs the real handler against fakes: a scripted connection supplies the controller's messages,
 * while the service, input backend, clipboard channel and file session record what reaches them.
 * Most tests build a Scenario and a list of frames, pass both to run and check the Outcome once
 * the handler has ended and let go of its inputs. The Seen record is shared and outlives the
 * fakes, so releases made while the injector is destroyed are visible too. The last test sets up
 * the inputs by hand, since it needs an outgoing channel that is already closed.
 */
#include "host/controller_messages.h"

#include "common/log.h"
#include "files/fake_file_session.h"
#include "host/secure_attention.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using proto::SessionMessage;

// One frame the controller sends, with what happens on the host just before it is read.
struct Frame {
  SessionMessage message;
  // May be empty, in which case nothing runs. The handler has finished the previous message by
  // then, so a change made here affects this frame and later ones.
  std::function<void()> before;
};

// The controller's side of the connection: the frames in order, then the end of the stream.
class ScriptedStream final : public transport::ByteStream {
 public:
  explicit ScriptedStream(std::vector<Frame> frames) : frames_(frames.begin(), frames.end()) {}
  asio::awaitable<boost::system::error_code> read_exact(asio::mutable_buffer buffer) override {
    // A frame is loaded only when the last one is used up, so the length prefix and the body can
    // be fetched by separate reads.
    if (pending_.empty()) {
      if (frames_.empty()) co_return asio::error::eof;
      auto frame = std::move(frames_.front());
      frames_.pop_front();
      if (frame.before) frame.before();
      const auto body = frame.message.SerializeAsString();
      const auto n = static_cast<std::uint32_t>(body.size());
      // Big-endian length before the body: 300 bytes give 0, 0, 1, 44.
      const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
      pending_.assign(len, 4);
      pending_ += body;
    }
    // A read for more than the frame has left ends as a closed stream; it does not run on into the
    // next frame.
    if (pending_.size() < buffer.size()) co_return asio::error::eof;
    std::memcpy(buffer.data(), pending_.data(), buffer.size());
    pending_.erase(0, buffer.size());
    co_return boost::system::error_code{};
  }
  // Accepts and drops output; the tests take replies from the outgoing channel and not from the
  // stream.
  asio::awaitable<boost::system::error_code> write_all(std::array<asio::const_buffer, 2>) override {
    co_return boost::system::error_code{};
  }

 private:
  std::deque<Frame> frames_;
  std::string pending_;
};

// What the fakes saw, shared with the test after the handler has dropped them.
struct Seen {
  std::vector<proto::InputEvent> injected;  // reached the desktop
  std::vector<proto::InputEvent> signin;    // went to the host service
  std::vector<std::string> calls;           // host-service and local requests, in order
};

// Sits below the real InputInjector, so it also sees the releases that the injector makes itself,
// not just the events the controller sent.
class RecordingBackend final : public input::InputBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void inject(const proto::InputEvent& event) override { seen_->injected.push_back(event); }
  void set_geometry(std::uint64_t, std::uint64_t) override {}

 private:
  std::shared_ptr<Seen> seen_;
};

// What FakeService answers. The defaults describe a host that is not enrolled; state 2 is worded
// as "unlocked" in a reply.
struct ServiceScript {
  bool enrolled = false;
  bool cad = false;
  bool agent = false;
  std::uint8_t state = 2;
  std::optional<std::string> enroll_error;
  std::optional<std::string> sas_error;
  std::optional<std::string> signin_error;
  bool blow_up = false;  // the blocking jobs fail unexpectedly
  ConsoleMoveReply move{"Moved to console", true};
};

// The blocking calls note their name before they throw, so a failed call still shows in
// Seen::calls. Errors set in the script are thrown as Error, which the handler reports by its
// text; blow_up throws a runtime_error, which it answers with a fixed text.
class FakeService final : public HostServiceAccess {
 public:
  FakeService(ServiceScript script, std::shared_ptr<Seen> seen) : s_(std::move(script)), seen_(std::move(seen)) {}
  bool enrolled() const override { return s_.enrolled; }
  bool ctrl_alt_del_allowed() const override { return s_.cad; }
  bool signin_agent_active() override { return s_.agent; }
  void send_signin_input(const proto::InputEvent& event) override {
    if (s_.signin_error) throw Error(*s_.signin_error);
    seen_->signin.push_back(event);
  }
  std::uint8_t query_session_state() override {
    seen_->calls.push_back("query");
    if (s_.blow_up) throw std::runtime_error("boom");
    return s_.state;
  }
  void check_service_enrollment() override {
    seen_->calls.push_back("enroll");
    if (s_.enroll_error) throw Error(*s_.enroll_error);
  }
  ConsoleMoveReply move_to_console(SharedConsoleResolution&) override {
    seen_->calls.push_back("move");
    if (s_.blow_up) throw std::runtime_error("boom");
    return s_.move;
  }
  void service_secure_attention() override {
    seen_->calls.push_back("service sas");
    if (s_.blow_up) throw std::runtime_error("boom");
    if (s_.sas_error) throw Error(*s_.sas_error);
  }

 private:
  ServiceScript s_;
  std::shared_ptr<Seen> seen_;
};

// Five bools in a row can be swapped without a compile error, so keep to the order: view-only,
// keyboard, mouse, clipboard, files.
proto::SessionPermissions perms(bool view_only, bool keyboard, bool mouse, bool clipboard, bool files) {
  proto::SessionPermissions p;
  p.set_view_only(view_only);
  p.set_allow_keyboard(keyboard);
  p.set_allow_mouse(mouse);
  p.set_allow_clipboard(clipboard);
  p.set_allow_file_transfer(files);
  return p;
}
const auto kFull = perms(false, true, true, true, true);
const auto kViewOnly = perms(true, false, false, false, false);
const auto kKeyboardOnly = perms(false, true, false, false, false);
const auto kMouseOnly = perms(false, false, true, false, false);

SessionMessage key(std::uint32_t usage, int state) {
  SessionMessage m;
  m.set_type(proto::kTypeInputEvent);
  auto* k = m.mutable_input_event()->mutable_key();
  k->set_key_code(usage);
  k->set_state(state);
  return m;
}
SessionMessage mouse_move() {
  SessionMessage m;
  m.set_type(proto::kTypeInputEvent);
  m.mutable_input_event()->mutable_mouse_move()->set_x(0.5f);
  return m;
}
SessionMessage empty_input() {
  SessionMessage m;
  // Touching the member selects the input payload but leaves the event inside unset, which sends
  // it to the default case of the handler's input switch.
  m.mutable_input_event();
  return m;
}
SessionMessage control(proto::ControlCommand c, std::string text = {}) {
  auto m = proto::control_message(c);
  m.mutable_control()->set_message(std::move(text));
  return m;
}
SessionMessage clipboard_text(std::string text) {
  SessionMessage m;
  m.mutable_clipboard()->set_content(std::move(text));
  return m;
}
SessionMessage file_message() {
  SessionMessage m;
  m.mutable_file_transfer()->set_transfer_id("t1");
  m.mutable_file_transfer()->mutable_file_browse_request()->set_directory("/");
  return m;
}

// Starts from a session where everything is allowed and open, except that the service is not
// enrolled; a test changes only what it is about.
struct Scenario {
  proto::SessionPermissions granted = kFull;
  bool synthetic = false;
  bool gate = true;
  bool desktop_capturable = true;
  ServiceScript service;
};

struct Outcome {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<SessionMessage> replies;
  std::vector<clipboard::ClipboardCommand> clipboard;
  // Starts with transfers on, so finding them off afterwards shows that the handler turned them
  // off.
  std::shared_ptr<files::RecordingFileSession> files = std::make_shared<files::RecordingFileSession>(true);
  std::vector<std::string> logs;  // the host program's log, in order
  std::shared_ptr<SessionSharedState> shared;
};

// Plays one session from the first frame to the end and gathers what came out. with_state gets the
// shared state before the handler starts, which lets a frame's hook reach an object that is only
// created in here.
Outcome run(const Scenario& setup, std::vector<Frame> frames,
            std::function<void(SessionSharedState&)> with_state = nullptr) {
  Outcome out;
  log::Capture capture;
  // Nothing is received until the handler has ended, so a script must stay within 64 replies; one
  // more would wait for room that never comes.
  auto outgoing = make_channel<SessionMessage>(64);
  auto clip = make_channel<clipboard::ClipboardCommand>(64);
  out.shared = std::make_shared<SessionSharedState>(CaptureGeometry{1280, 800}, setup.gate);
  if (with_state) with_state(*out.shared);
  ControllerHandlerInputs in;
  in.reader = std::make_shared<ScriptedStream>(std::move(frames));
  in.granted = setup.granted;
  in.synthetic = setup.synthetic;
  in.host_service = std::make_unique<FakeService>(setup.service, out.seen);
  in.injector = std::make_unique<input::InputInjector>(std::make_unique<RecordingBackend>(out.seen));
  in.shared = out.shared;
  in.clipboard = clipboard::ClipboardWorker(clip.sender);
  in.file_session = out.files;
  in.outgoing = outgoing.sender;
  in.console = std::make_shared<SharedConsoleResolution>(ConsoleResolution{});
  auto seen = out.seen;
  in.machine.user_desktop_capturable = [capturable = setup.desktop_capturable] { return capturable; };
  // Refuses in each case, so the tests can see that the local route was chosen, but not a success
  // on it.
  in.machine.local_secure_attention = [seen](bool, const proto::SessionPermissions&) {
    seen->calls.push_back("local sas");
    throw Error(std::string(kSasLocalRouteRefused));
  };
  asio::io_context io;
  asio::co_spawn(io, handle_controller_message(std::move(in)), asio::detached);
  // Returns when the handler has no work left. The inputs were moved into the coroutine, so the
  // injector is gone and held keys have been released before the results are read.
  io.run();
  while (auto m = outgoing.receiver.try_receive()) out.replies.push_back(*m);
  while (auto c = clip.receiver.try_receive()) out.clipboard.push_back(*c);
  for (const auto& r : capture.records()) {
    if (r.target == "loomview_cli") out.logs.push_back(r.message);
  }
  return out;
}

std::vector<Frame> frames(std::vector<SessionMessage> messages) {
  std::vector<Frame> f;
  for (auto& m : messages) f.push_back({std::move(m), nullptr});
  return f;
}

void expect_reply(const SessionMessage& m, proto::ControlCommand command, std::string_view text, bool ok) {
  // A failed ASSERT leaves this helper only; the calling test goes on with its next line.
  ASSERT_TRUE(m.has_control());
  EXPECT_EQ(m.type(), 7);
  EXPECT_EQ(m.sequence(), 0u);
  EXPECT_EQ(m.control().command(), command);
  EXPECT_EQ(m.control().message(), text);
  EXPECT_EQ(m.control().succeeded(), ok);
}

TEST(ControllerMessages, PermissionsDecideWhatInputAndClipboardDo) {
  struct Case {
    const char* name;
    proto::SessionPermissions granted;
    std::size_t injected;  // of a key down and a mouse move
    std::size_t clipboard_commands;  // of a text and the three clipboard controls
    bool files_enabled_after;
  } cases[] = {
      {"full", kFull, 2, 4, true},
      {"view-only", kViewOnly, 0, 0, false},
      {"keyboard-only", kKeyboardOnly, 1, 0, false},
      {"mouse-only", kMouseOnly, 1, 0, false},
  };
  for (const auto& c : cases) {
    Scenario setup;
    setup.granted = c.granted;
    // The key goes down and up again, so the injector has nothing to release at the end that would
    // add to the count.
    auto out = run(setup, frames({key(4, 1), key(4, 0), mouse_move(), clipboard_text("hi"),
                                  control(proto::EnableClipboardSync), control(proto::RequestClipboard),
                                  control(proto::DisableClipboardSync), file_message()}));
    // Key down and up count as two events of the one key.
    const std::size_t keys = c.granted.allow_keyboard() && !c.granted.view_only() ? 2 : 0;
    // Full access expects 2 + 1 events, keyboard-only 2 + 0, mouse-only 0 + 1 and view-only none.
    const std::size_t moves = c.granted.allow_mouse() && !c.granted.view_only() ? 1 : 0;
    EXPECT_EQ(out.seen->injected.size(), keys + moves) << c.name;
    if (moves == 1) {
      EXPECT_TRUE(out.seen->injected.back().has_mouse_move()) << c.name;
    }
    if (keys == 2) {
      EXPECT_TRUE(out.seen->injected.front().has_key()) << c.name;
    }
    EXPECT_EQ(out.clipboard.size(), c.clipboard_commands) << c.name;
    // File messages always reach the file session, whose switch follows the grant.
    EXPECT_EQ(out.files->messages().size(), 1u) << c.name;
    EXPECT_EQ(out.files->transfer_enabled(), c.files_enabled_after) << c.name;
    EXPECT_FALSE(out.shared->running()) << c.name;
  }
}

TEST(ControllerMessages, ClipboardCommandsInOrder) {
  auto out = run({}, frames({clipboard_text("from peer"), control(proto::EnableClipboardSync),
                             control(proto::RequestClipboard), control(proto::DisableClipboardSync),
                             control(proto::ClipboardStatus, "Clipboard read failed: x")}));
  // Five messages give four commands: the status text from the peer is only logged.
  ASSERT_EQ(out.clipboard.size(), 4u);
  EXPECT_EQ(std::get<clipboard::Apply>(out.clipboard[0]).message.content(), "from peer");
  EXPECT_TRUE(std::get<clipboard::SetSync>(out.clipboard[1]).on);
  EXPECT_TRUE(std::holds_alternative<clipboard::Request>(out.clipboard[2]));
  EXPECT_FALSE(std::get<clipboard::SetSync>(out.clipboard[3]).on);
  EXPECT_EQ(std::count(out.logs.begin(), out.logs.end(), "Peer clipboard status: Clipboard read failed: x"), 1);
}

TEST(ControllerMessages, ClosedGateReleasesHeldInputAndDrops) {
  // Will point at the state that run creates, with a deleter that does nothing, since this pointer
  // must not own the object. The hook below captures the variable by reference and reads it only
  // once it is set.
  std::shared_ptr<SessionSharedState> state;
  std::vector<Frame> script = {
      {key(4, 1), nullptr},                                     // pressed and held
      {mouse_move(), [&] { state->set_input_gate(false); }},  // the capture failed: release, drop
      {empty_input(), nullptr},                                 // no member: dropped, no release
      {key(5, 1), nullptr},
  };
  auto out = run({}, std::move(script), [&](SessionSharedState& s) { state.reset(&s, [](SessionSharedState*) {}); });
  // The first event is key 4 going down, the second its release when the mouse move meets the
  // closed gate. Key 5 was dropped before it was tracked, so no release follows for it.
  ASSERT_EQ(out.seen->injected.size(), 2u);
  EXPECT_EQ(out.seen->injected[0].key().state(), 1);
  EXPECT_EQ(out.seen->injected[1].key().key_code(), 4u);  // the release
  EXPECT_EQ(out.seen->injected[1].key().state(), 0);

  // A real desktop that cannot be captured, without the sign-in agent, also releases and drops;
  // the synthetic picture checks neither.
  Scenario hidden;
  hidden.desktop_capturable = false;
  EXPECT_TRUE(run(hidden, frames({key(4, 1)})).seen->injected.empty());
  Scenario synthetic;
  synthetic.synthetic = true;
  synthetic.gate = false;
  synthetic.desktop_capturable = false;
  // Both the press and the let-up go through, even with the gate closed and no capturable desktop.
  EXPECT_EQ(run(synthetic, frames({key(4, 1), key(4, 0)})).seen->injected.size(), 2u);
}

TEST(ControllerMessages, SigninAgentTakesInputAndHeldKeysAreStillReleased) {
  Scenario setup;
  setup.desktop_capturable = false;
  setup.service.agent = true;
  auto out = run(setup, frames({key(4, 1)}));
  ASSERT_EQ(out.seen->signin.size(), 1u);
  // Nothing went to the desktop but the release at the end, for the key the agent pressed.
  ASSERT_EQ(out.seen->injected.size(), 1u);
  EXPECT_EQ(out.seen->injected[0].key().state(), 0);

  setup.service.signin_error = "Sign-in agent is inactive";
  auto failed = run(setup, frames({key(4, 1)}));
  // The send failed, so the key was not tracked and the injector has nothing to release at the
  // end.
  EXPECT_TRUE(failed.seen->injected.empty());
  EXPECT_EQ(std::count(failed.logs.begin(), failed.logs.end(),
                       "Windows sign-in input unavailable: Sign-in agent is inactive"),
            1);
}

// Each row sends one request to a fresh session and checks the reply and the calls made on the
// way. An empty call list means the handler refused by itself; "service sas" or "local sas" tells
// which route was taken.
TEST(ControllerMessages, RequestReplies) {
  const std::string signin_ok =
      "Windows sign-in requested (Windows session: unlocked). Close this status dialog to use the Windows sign-in "
      "screen in the same viewer. Enter your normal Windows credentials. If host policy requires it, use Send "
      "Ctrl+Alt+Del.";
  const std::string signin_failed =
      "Windows session: locked. Windows host service is not enrolled for this user. Check Zelvan Loomview Host "
      "Service and its service.log for more details.";
  struct Case {
    const char* name;
    Scenario setup;
    proto::ControlCommand request;
    proto::ControlCommand status;
    std::string text;
    bool ok;
    std::vector<std::string> calls;
  };
  Scenario enrolled;
  enrolled.service.enrolled = true;
  // Has both marks that the service route for Ctrl+Alt+Del needs. The scenarios built on it change
  // one thing each, so that is what decides their result.
  Scenario enrolled_cad = enrolled;
  enrolled_cad.service.cad = true;
  Scenario locked_refusing = enrolled;
  locked_refusing.service.state = 1;
  locked_refusing.service.enroll_error = "Windows host service is not enrolled for this user";
  Scenario blow_up = enrolled_cad;
  blow_up.service.blow_up = true;
  Scenario keyboard_only = enrolled_cad;
  keyboard_only.granted = kKeyboardOnly;
  Scenario view_only = enrolled_cad;
  view_only.granted = kViewOnly;
  // Sign-in does not look at this flag and succeeds, the console move refuses, and Ctrl+Alt+Del
  // takes the local route.
  Scenario synthetic = enrolled_cad;
  synthetic.synthetic = true;
  Scenario sas_refused = enrolled_cad;
  sas_refused.service.sas_error = "Ctrl+Alt+Del unavailable";

  const Case cases[] = {
      {"signin ok", enrolled, proto::WindowsSignin, proto::WindowsSigninStatus, signin_ok, true, {"query", "enroll"}},
      {"signin refused", locked_refusing, proto::WindowsSignin, proto::WindowsSigninStatus, signin_failed, false,
       {"query", "enroll"}},
      {"signin not enrolled", {}, proto::WindowsSignin, proto::WindowsSigninStatus, std::string(kSigninNotEnabled),
       false, {}},
      {"signin keyboard only", keyboard_only, proto::WindowsSignin, proto::WindowsSigninStatus,
       std::string(kSigninNeedsControl), false, {}},
      {"signin job fails", blow_up, proto::WindowsSignin, proto::WindowsSigninStatus, std::string(kSigninJobFailed),
       false, {"query"}},
      {"signin synthetic", synthetic, proto::WindowsSignin, proto::WindowsSigninStatus, signin_ok, true,
       {"query", "enroll"}},
      {"console ok", enrolled, proto::MoveToConsole, proto::MoveToConsoleStatus, "Moved to console", true, {"move"}},
      {"console not enrolled", {}, proto::MoveToConsole, proto::MoveToConsoleStatus, std::string(kConsoleNotEnabled),
       false, {}},
      {"console synthetic", synthetic, proto::MoveToConsole, proto::MoveToConsoleStatus,
       std::string(kConsoleNeedsControl), false, {}},
      {"console view-only", view_only, proto::MoveToConsole, proto::MoveToConsoleStatus,
       std::string(kConsoleNeedsControl), false, {}},
      {"console job fails", blow_up, proto::MoveToConsole, proto::MoveToConsoleStatus, std::string(kConsoleJobFailed),
       false, {"move"}},
      {"sas service", enrolled_cad, proto::SendSecureAttention, proto::SecureAttentionStatus,
       std::string(kCtrlAltDelSubmitted), true, {"service sas"}},
      {"sas service refuses", sas_refused, proto::SendSecureAttention, proto::SecureAttentionStatus,
       "Ctrl+Alt+Del unavailable", false, {"service sas"}},
      {"sas job fails", blow_up, proto::SendSecureAttention, proto::SecureAttentionStatus,
       std::string(kSasWorkerUnavailable), false, {"service sas"}},
      {"sas without policy mark", enrolled, proto::SendSecureAttention, proto::SecureAttentionStatus,
       std::string(kSasLocalRouteRefused), false, {"local sas"}},
      {"sas keyboard only", keyboard_only, proto::SendSecureAttention, proto::SecureAttentionStatus,
       std::string(kSasLocalRouteRefused), false, {"local sas"}},
      {"sas synthetic", synthetic, proto::SendSecureAttention, proto::SecureAttentionStatus,
       std::string(kSasLocalRouteRefused), false, {"local sas"}},
  };
  for (const auto& c : cases) {
    auto out = run(c.setup, frames({control(c.request)}));
    // Has to be an ASSERT, as the next line would otherwise index an empty vector.
    ASSERT_EQ(out.replies.size(), 1u) << c.name;
    expect_reply(out.replies[0], c.status, c.text, c.ok);
    EXPECT_EQ(out.seen->calls, c.calls) << c.name;
    // A sign-in request that reached the service closes the gate until frames flow again.
    if (c.request == proto::WindowsSignin) {
      // Without calls the handler refused early and the gate stays open as set up; the row whose
      // job fails has called "query" and leaves it closed.
      EXPECT_EQ(out.shared->input_gate(), c.calls.empty()) << c.name;
    }
  }
}

TEST(ControllerMessages, CommandLogsAndTheEnd) {
  proto::SessionMessage unknown = proto::control_message(proto::Ping);
  // The expected log shows this number read as Ping, the same as the real Ping after it.
  unknown.mutable_control()->set_command(99);
  auto change = control(proto::ChangeResolution);
  change.mutable_control()->set_target_width(300);
  change.mutable_control()->set_target_height(200);
  // A payload the handler has no case for; like the empty message after it, it is skipped without
  // a log line and without ending the session.
  SessionMessage auth;
  auth.mutable_auth_response()->set_auth_tag("x");
  auto out = run({}, frames({unknown, control(proto::Ping), auth, SessionMessage{}, change,
                             control(proto::SendSecureAttention), control(proto::MoveToConsole),
                             control(proto::WindowsSignin), control(proto::DisconnectSession), key(4, 1)}));
  // Five lines for the nine messages up to the disconnect: two carry no control payload, and the
  // Ctrl+Alt+Del and console requests return before the log line, while the sign-in request goes
  // on to it.
  const std::vector<std::string> want = {
      "Received control command: Ping",
      "Received control command: Ping",
      "Received control command: ChangeResolution",
      "Received control command: WindowsSignin",
      "Received control command: DisconnectSession",
  };
  EXPECT_EQ(out.logs, want);
  EXPECT_EQ(out.replies.size(), 3u);          // the three requests only; no Pong
  EXPECT_TRUE(out.seen->injected.empty());    // nothing is read after the disconnect
  EXPECT_FALSE(out.shared->running());

  // The end of the stream.
  auto closed = run({}, frames({control(proto::Pong)}));
  // Reading past the last frame fails with an Error, whose text makes the final log line.
  EXPECT_EQ(closed.logs.back(), "Client disconnected: Connection closed");
  EXPECT_FALSE(closed.shared->running());
}

TEST(ControllerMessages, StopsWhenTheRunningFlagIsCleared) {
  std::shared_ptr<SessionSharedState> state;
  std::vector<Frame> script = {{key(4, 1), nullptr}, {key(5, 1), nullptr}};
  auto out = run({}, std::move(script), [&](SessionSharedState& s) {
    state.reset(&s, [](SessionSharedState*) {});
    // Cleared before the handler starts, so the loop ends without a single read and even the
    // disconnect line is absent from the log.
    s.set_running(false);
  });
  EXPECT_TRUE(out.seen->injected.empty());
  EXPECT_TRUE(out.logs.empty());
}

TEST(ControllerMessages, ClosedOutgoingChannelEndsTheHandlerAtTheReply) {
  // A reply that cannot be queued ends the handler; later frames are not read.
  Outcome out;
  auto outgoing = make_channel<SessionMessage>(4);
  // Closed from the receiving side before the start, so the first reply fails instead of waiting
  // for room.
  outgoing.receiver.close();
  ControllerHandlerInputs in;
  in.reader = std::make_shared<ScriptedStream>(frames({control(proto::MoveToConsole), key(4, 1)}));
  in.granted = kFull;
  // Not enrolled, so the request is refused without a job, and that refusal is the reply that
  // cannot be queued. No console is set because the handler answers before it would use one.
  in.host_service = std::make_unique<FakeService>(ServiceScript{}, out.seen);
  in.injector = std::make_unique<input::InputInjector>(std::make_unique<RecordingBackend>(out.seen));
  in.shared = std::make_shared<SessionSharedState>(CaptureGeometry{10, 10}, true);
  in.outgoing = outgoing.sender;
  in.machine.user_desktop_capturable = [] { return true; };
  // A copy, because the inputs are moved into the coroutine below and cannot be asked afterwards.
  auto shared = in.shared;
  asio::io_context io;
  asio::co_spawn(io, handle_controller_message(std::move(in)), asio::detached);
  io.run();
  EXPECT_TRUE(out.seen->injected.empty());
  EXPECT_FALSE(shared->running());
}

}  // namespace
}  // namespace loomview::host
