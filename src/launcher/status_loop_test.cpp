/*
 * Drives single passes of the launcher loop against a test double of the signaling server, with a
 * fake clock and clipboard. A test usually prepares the stored sign-in, loads the context, then
 * advances the clock and runs a pass, so each poll falls due at a chosen moment. Results are read
 * from a snapshot of the shared state, the double's request list, the client log and the context's
 * own tables. Because the passes run on the test's thread, tests may change the context directly
 * between them.
 */
#include "launcher/status_loop.h"

#include "launcher/records_json.h"
#include "launcher/worker_input_pipe.h"
#include "signaling/client_test_fixture.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/sign_in.h"
#include "store/library.h"
#include "store/local_database.h"
#include "store/sqlite.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace loomview::launcher {
namespace {

using namespace std::chrono_literals;
using signaling::ClientFixture;
using signaling::SignalingClient;

// Keeps the clipboard's text in a string owned by the test, which must outlive it. The launcher
// owns the clipboard object itself, so the test reads the string instead.
class FakeClipboard final : public platform::Clipboard {
 public:
  explicit FakeClipboard(std::string* into) : into_(into) {}
  platform::ClipboardContent read() override { return {*into_, false}; }
  void write(std::string_view t, bool) override { *into_ = std::string(t); }
  std::uint64_t change_count() override { return 0; }

 private:
  std::string* into_;
};

// Member order matters: the context holds pointers to the clock, the machine identity and the
// clipboard text, so these are declared before it and destroyed after it.
class StatusLoop : public ::testing::Test {
 protected:
  ClientFixture f;
  FakeClock clock;
  std::string clipboard_text;
  std::unique_ptr<LauncherContext> c;
  LauncherHandle handle;

  // The launcher's own client on the double; signed in when an e-mail is given.
  SignalingClient prepare(const std::string& email = "ann@example.test") {
    SignalingClient client = f.open_on_double();
    // The sign-in must be made before load(), which picks it up from the data directory. With an
    // empty e-mail the launcher starts signed out.
    if (!email.empty()) ClientFixture::sign_in(client, email);
    return client;
  }

  // Builds the context as the worker thread would own it, with the test's clock, machine and
  // clipboard put in, and runs the startup.
  void load() {
    auto queue = make_action_queue();
    c = std::make_unique<LauncherContext>();
    c->shared = std::make_shared<SharedState>();
    // Copied rather than moved, because the handle below needs a sender for the same queue.
    c->sender = queue.sender;
    c->receiver = std::move(queue.receiver);
    c->data_dir = f.data();
    c->clock = &clock;
    c->machine = &f.machine();
    c->open_clipboard = [this] { return std::make_unique<FakeClipboard>(&clipboard_text); };
    handle = LauncherHandle{queue.sender, c->shared};
    // Comes last, since the startup works with the fields set above.
    load_launcher_startup(*c);
  }

  LauncherState state() { return snapshot_launcher_state(handle); }
  // With a zero wait the pass takes only an action already queued, so a test never blocks on an
  // empty queue.
  PassEnd pass() { return run_status_pass(*c, 0s); }
  void submit(std::string name, std::string id = "") {
    Action a = internal_action(std::move(name));
    a.id = std::move(id);
    submit_launcher_action(handle, std::move(a));
  }
  std::vector<std::string> api_targets() {
    std::vector<std::string> out;
    // Drops the query so that targets compare by path. Without a '?' find returns npos and substr
    // keeps the whole target.
    for (const auto& r : f.server().requests()) out.push_back(r.target.substr(0, r.target.find('?')));
    return out;
  }
  std::string log_text() {
    // If no log has been written the stream does not open and the result is an empty string, so a
    // search in it finds nothing.
    std::ifstream in(f.data() / "logs" / "client.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Another signed-in, registered computer on the same double.
  SignalingClient other(testing::TempDir& data, const std::string& email) {
    // Has its own data directory, and so its own sign-in and Device ID, but shares the machine
    // identity. The directory belongs to the caller and has to outlive the client.
    SignalingClient o = signaling::open_signaling_client(data.path(), f.machine());
    signaling::set_signaling_address(o, f.server().origin());
    ClientFixture::sign_in(o, email);
    // Registration comes after the sign-in; the tests then use the client's ID as the
    // controller's.
    signaling::register_device(o, 0, f.machine());
    return o;
  }
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(LauncherStateDocument, InitialDocument) {
  std::string out;
  serialize_launcher_state(LauncherState{}, out);
  EXPECT_EQ(out,
            R"({"update":null,"apiAddress":"","apiStatus":"","hostStatus":"","hosting":false,"incoming":null,)"
            R"("identity":"","lastConnection":"","devices":[],"onlineDevices":[],"history":[],)"
            "\"status\":\"Loading local connections\u2026\","
            R"("pending":[],"busy":false,"activeSessions":[],"sessionLimit":4,"connectAttempt":0,"revision":0,)"
            R"("clipboardRevision":0,"clipboardStatus":"","authenticated":false,"accountName":"","accountEmail":"",)"
            R"("registeredDevices":[],"lastAccountName":"","lastAccountEmail":"","otpSent":false,"accessMode":"ask",)"
            R"("accessIds":[],"automaticAccept":false,"recordAutoSessions":false,"recordingFps":0,)"
            R"("recordingDirectory":"","listenPort":0,"allowInput":false,"allowClipboard":false,"allowFiles":false,)"
            R"("lockAfterSession":false})");
}

// The IDs go in as 911111111, 111111111, 511111111 and must come out ascending. Three sessions
// stay below the limit of four.
TEST(LauncherStateDocument, SessionsSortedByDeviceIdAndBusyFromFour) {
  SessionTable table;
  LauncherState s;
  const char* ids[] = {"911111111", "111111111", "511111111"};
  for (int i = 0; i < 3; ++i) table.emplace("s" + std::to_string(i), SessionEntry{{}, store::parse_device_id(ids[i]), "Connecting"});
  publish_sessions(s, table);
  ASSERT_EQ(s.active_sessions.size(), 3u);
  EXPECT_EQ(s.active_sessions[0].device_id.text(), "111111111");
  EXPECT_EQ(s.active_sessions[2].device_id.text(), "911111111");
  EXPECT_FALSE(s.busy);
  // The fourth entry makes the state busy although it is already disconnecting: entries count
  // whatever their status text says.
  table.emplace("s9", SessionEntry{{}, store::parse_device_id("211111111"), "Disconnecting"});
  publish_sessions(s, table);
  EXPECT_TRUE(s.busy);
}

TEST_F(StatusLoop, StoredSignInLoadsThenTheFirstPassPollsEverything) {
  prepare();
  load();
  LauncherState s = state();
  EXPECT_EQ(s.status, "Ready");
  // A successful startup counts one revision; the failed load further down leaves it at 0.
  EXPECT_EQ(s.revision, 1u);
  EXPECT_TRUE(s.authenticated);
  EXPECT_EQ(s.account_email, "ann@example.test");
  EXPECT_EQ(s.identity, "Acquiring ID\u2026");
  EXPECT_EQ(s.last_connection, "Last connection: None yet");
  EXPECT_EQ(s.listen_port, 9000);  // the access settings' view was published
  // Forgets the requests made by the sign-in and the startup, so the checks below see only those
  // of the pass.
  f.server().clear_requests();

  EXPECT_EQ(pass(), PassEnd::idle);
  const auto targets = api_targets();
  for (const char* t : {"/api/client/update", "/api/devices/register", "/api/devices/account",
                        "/api/connections/pending", "/api/devices/presence"}) {
    EXPECT_TRUE(contains(targets, t)) << t;
  }
  s = state();
  EXPECT_EQ(s.api_status, "Ready");
  EXPECT_EQ(s.api_address, f.server().origin());
  // Eleven characters fit nine digits in three groups with two separators.
  EXPECT_EQ(s.identity.size(), 11u);
  EXPECT_EQ(s.registered_devices.size(), 1u);
  EXPECT_EQ(s.revision, 4u);  // update, registration, api status

  // Nothing is due a second later.
  f.server().clear_requests();
  // One second is shorter than the shortest server poll period here, kPendingPeriod with 2 s, and
  // there are no sessions or awaited comments to ask about.
  clock.advance(1s);
  pass();
  EXPECT_TRUE(api_targets().empty());
  EXPECT_EQ(state().revision, 4u);
}

TEST_F(StatusLoop, AFailedLoadShowsItsErrorAndTheLoopStillPolls) {
  prepare();
  {
    // A devices table the listing cannot read.
    auto db = store::open_local_database(store::new_local_store(f.data()));
    // The table still exists but lacks the columns the listing reads, so the database opens and
    // the failure comes from the query. The block closes the database before the launcher loads
    // it.
    db.exec("DROP TABLE devices;CREATE TABLE devices(x);");
  }
  load();
  const LauncherState s = state();
  EXPECT_NE(s.status, "Ready");
  EXPECT_NE(s.status, std::string(kLoadingStatus));
  EXPECT_EQ(s.revision, 0u);
  EXPECT_TRUE(s.devices.empty());
  EXPECT_EQ(s.listen_port, 0);  // not published
  EXPECT_FALSE(s.authenticated);
  f.server().clear_requests();
  pass();
  // The state shows no sign-in because the load stopped early, yet the loop still registers: a
  // store failure must not keep the launcher off the server.
  EXPECT_TRUE(contains(api_targets(), "/api/devices/register"));
}

// The grace period runs from the first failure, not the latest. Failures at 0 s and 29 s both show
// the reconnecting text, and at 30 s kReconnectGrace is reached.
TEST_F(StatusLoop, RegistrationFailuresReconnectThenServiceUnavailableThenReady) {
  prepare();
  load();
  testing::DoubleFault fault;
  fault.path = "/api/devices/register";
  fault.fault = "5xx";
  fault.status = 503;
  f.server().add_fault(fault);
  pass();
  EXPECT_EQ(state().api_status, "Reconnecting\u2026");
  clock.advance(29s);
  pass();
  EXPECT_EQ(state().api_status, "Reconnecting\u2026");
  clock.advance(1s);
  pass();
  EXPECT_EQ(state().api_status, "Service unavailable. Waiting to reconnect\u2026");
  f.server().clear_faults();
  // Fifteen seconds is kRegistrationPeriod, so a new attempt is due, and one success brings the
  // status back to ready.
  clock.advance(15s);
  pass();
  EXPECT_EQ(state().api_status, "Ready");
  EXPECT_NE(log_text().find(" registration: "), std::string::npos);
}

TEST_F(StatusLoop, AnExpiredLoginEndsEverySessionAndTheSignIn) {
  SignalingClient mine = prepare();
  load();
  pass();
  // The launcher gets one end of each pipe, and closed() tells the test whether the launcher has
  // let go of it. Closing the input pipe is how the launcher ends a worker.
  WorkerInputPipe host;
  WorkerInputPipe outgoing;
  c->host_worker = host.take();
  c->sessions.emplace("s1", SessionEntry{outgoing.take(), store::parse_device_id("111111111"), "Connected"});
  // Three more entries besides s1 make four, which is the limit, so busy must be set before the
  // expiry and cleared by it.
  for (const char* id : {"222222222", "333333333", "444444444"}) {
    c->sessions.emplace(std::string("s") + id, SessionEntry{{}, store::parse_device_id(id), "Connecting"});
  }
  submit("refresh");
  // The sessions were put straight into the table, so the state shows them only after a pass has
  // republished it.
  pass();
  ASSERT_TRUE(state().busy);

  ClientFixture::control(mine, "POST", "/__double/revoke", R"({"email":"ann@example.test"})");
  // Makes the registration and the pending poll due, so the pass meets the revoked sign-in.
  clock.advance(15s);
  EXPECT_EQ(pass(), PassEnd::login_expired);
  LauncherState s = state();
  EXPECT_FALSE(s.authenticated);
  // The address moves to the last-account field, while the current one is emptied.
  EXPECT_EQ(s.last_account_email, "ann@example.test");
  EXPECT_TRUE(s.account_email.empty());
  EXPECT_EQ(s.status, "Login expired. Sign in again.");
  EXPECT_EQ(s.api_status, "Login required");
  EXPECT_TRUE(s.active_sessions.empty());
  EXPECT_FALSE(s.busy);
  EXPECT_TRUE(host.closed());
  EXPECT_TRUE(outgoing.closed());
  EXPECT_TRUE(c->sessions.empty());
  // The next pass runs signed out and clears the login notice from the API status.
  pass();
  EXPECT_EQ(state().api_status, "");
}

TEST_F(StatusLoop, ARequiredUpdateStopsSessionsAndSignedInPolling) {
  prepare();
  load();
  pass();
  WorkerInputPipe host;
  c->host_worker = host.take();
  WorkerInputPipe outgoing;
  c->sessions.emplace("s1", SessionEntry{outgoing.take(), store::parse_device_id("111111111"), "Connected"});
  // A decision still waiting for its host worker has to be dropped too, or the request could be
  // accepted after the update notice.
  c->pending_host_decision = PendingHostDecision{"sid", "key"};
  f.server().set_update(R"({"required":true,"latest":"9.9.9"})", false);
  // Thirty seconds is kUpdatePeriod. The registration, pending and other polls are due as well,
  // but the pass checks for updates first and then leaves them out, so one request is expected.
  clock.advance(30s);
  f.server().clear_requests();
  const std::uint64_t before = state().revision;
  pass();
  EXPECT_TRUE(host.closed());
  EXPECT_TRUE(outgoing.closed());
  EXPECT_FALSE(c->pending_host_decision);
  LauncherState s = state();
  ASSERT_TRUE(s.update);
  EXPECT_TRUE(s.update->required);
  EXPECT_EQ(s.api_status, "");
  EXPECT_EQ(s.revision, before + 2);  // the notice and the emptied api status
  EXPECT_EQ(api_targets(), std::vector<std::string>{"/api/client/update"});

  f.server().clear_requests();
  // After 60 s even the slowest poll is due, and still only the update check may go out, since it
  // is what can lift the requirement.
  clock.advance(60s);
  // The table does not let refresh run during a required update. The user sees the general text,
  // and the log keeps the exact reason.
  submit("refresh");
  pass();
  EXPECT_EQ(api_targets(), std::vector<std::string>{"/api/client/update"});
  s = state();
  EXPECT_EQ(s.status, "The requested operation could not be completed.");
  EXPECT_NE(log_text().find(" refresh: Update required. Download the latest Zelvan Loomview to continue.\n"),
            std::string::npos);
}

TEST_F(StatusLoop, PendingRequestsAreOfferedAndAcceptedAutomaticallyAsTheSettingsSay) {
  prepare();
  load();
  pass();
  testing::TempDir data_a;
  SignalingClient controller = other(data_a, "bob@example.test");
  const std::string my_id = c->client->id->text();

  // The first five fields after the name set up the launcher, and the last two are the expected
  // result: whether the request is shown and whether it is accepted without asking. A running host
  // worker or an open outgoing session suppresses even the offer, whereas a full queue leaves the
  // offer and only prevents the automatic accept.
  struct Case {
    const char* name;
    AccessMode mode;
    bool listed;
    bool host_running;
    bool session_open;
    bool queue_full;
    bool offered;
    bool automatic;
  } cases[] = {
      {"ask, unlisted", AccessMode::ask, false, false, false, false, true, false},
      {"ask, listed", AccessMode::ask, true, false, false, false, true, true},
      {"accept all", AccessMode::accept_all, false, false, false, false, true, true},
      {"host worker runs", AccessMode::accept_all, false, true, false, false, false, false},
      {"outgoing session open", AccessMode::ask, false, false, true, false, false, false},
      {"queue full", AccessMode::accept_all, false, false, false, true, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->access.mode = k.mode;
    c->access.controller_ids.clear();
    if (k.listed) c->access.controller_ids.push_back(*controller.id);
    WorkerInputPipe host;
    if (k.host_running) c->host_worker = host.take();
    if (k.session_open) c->sessions.emplace("s", SessionEntry{{}, store::parse_device_id("999999999"), "Connected"});
    // The pass takes one queued action after its periodic work; let that be this one.
    submit("refresh");
    if (k.queue_full) {
      // The refresh already holds one slot, so the last of these sends finds the queue full.
      // Periodic work comes before the action is taken, so no slot is free when the pass tries to
      // queue its accept.
      for (std::size_t i = 0; i < kActionQueueCapacity; ++i) {
        Action a = internal_action("noop");
        try_send_launcher_event(c->sender, a);
      }
    }
    const auto request = signaling::request_connection(controller, my_id);
    // Two seconds is kPendingPeriod, so the new request is fetched in this pass.
    clock.advance(2s);
    pass();
    LauncherState s = state();
    EXPECT_EQ(s.incoming.has_value(), k.offered);
    if (k.offered) {
      EXPECT_EQ(s.incoming->session_id, request.session_id);
    }
    EXPECT_EQ(s.automatic_accept, k.automatic);
    // The pass took only the refresh, so an automatic accept is still queued behind it. Draining
    // also empties the queue for the next case and keeps the accept from being carried out.
    std::vector<Action> queued;
    while (auto a = c->receiver.try_receive()) queued.push_back(std::move(*a));
    const bool accepted_queued = std::any_of(queued.begin(), queued.end(), [&](const Action& a) {
      return a.action == "accept" && a.automatic && a.id == request.session_id;
    });
    EXPECT_EQ(accepted_queued, k.automatic);
    // Withdraw it and reset for the next case.
    signaling::post_connection_event(controller, request.session_id, "failed", "done");
    // Removes what would suppress an offer, so the missing request below can only come from its
    // withdrawal.
    c->host_worker.reset();
    c->sessions.clear();
    clock.advance(2s);
    pass();
    EXPECT_FALSE(state().incoming) << "a request the server no longer lists is withdrawn";
  }
}

TEST_F(StatusLoop, ControllerCommentsAreStoredOnceOrGivenUpAfterTenMinutes) {
  prepare();
  load();
  pass();
  testing::TempDir data_a;
  SignalingClient controller = other(data_a, "bob@example.test");
  const std::string my_id = c->client->id->text();
  const auto request = signaling::request_connection(controller, my_id);
  auto lease = store::begin_session_record(c->store, *controller.id, store::Direction::incoming, "", "");
  const std::string history_id = lease.history().history_id;
  {
    std::lock_guard lock(c->shared->mutex);
    // The state shows the controller's history, so the pass has a visible row to update besides
    // the stored one.
    c->shared->state.history = store::list_history(c->store, *controller.id);
  }
  // The time given here starts the ten-minute wait.
  c->comment_watch.push_back(CommentWatch{*controller.id, history_id, request.session_id, clock.steady_now()});

  // Nothing yet: kept, asked again every 2 s.
  clock.advance(2s);
  pass();
  EXPECT_EQ(c->comment_watch.size(), 1u);
  // The spaces around the text are trimmed before it is stored, as the checks below expect.
  signaling::post_connection_comment(controller, request.session_id, "  Fixed the printer  ");
  const std::uint64_t before = state().revision;
  clock.advance(2s);
  pass();
  EXPECT_TRUE(c->comment_watch.empty());
  LauncherState s = state();
  // Storing the comment and updating the visible row count as one change.
  EXPECT_EQ(s.revision, before + 1);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].comment, "Fixed the printer");
  EXPECT_FALSE(s.history[0].comment_pending);
  EXPECT_EQ(store::list_history(c->store, *controller.id)[0].comment, "Fixed the printer");

  // One that never comes is given up at 600 s.
  const auto silent = signaling::request_connection(controller, my_id);
  c->comment_watch.push_back(CommentWatch{*controller.id, history_id, silent.session_id, clock.steady_now()});
  // At 598 s the entry is asked about once more and kept; two seconds later its age equals
  // kCommentWatchLife and it is dropped, so the limit itself is already too old.
  clock.advance(598s);
  pass();
  EXPECT_EQ(c->comment_watch.size(), 1u);
  clock.advance(2s);
  pass();
  EXPECT_TRUE(c->comment_watch.empty());

  // One the store refuses for good is logged once and dropped.
  c->comment_watch.push_back(CommentWatch{*controller.id, history_id, silent.session_id, clock.steady_now()});
  // Answers the next comment request with 20000 characters, more than the store accepts. Asking
  // again could not help, so the entry goes after one pass instead of staying for ten minutes.
  f.reply_once("/api/connections/comment", 200,
               R"({"available":true,"comment":")" + std::string(20000, 'x') + R"("})");
  clock.advance(2s);
  pass();
  EXPECT_TRUE(c->comment_watch.empty());
  EXPECT_NE(log_text().find(" incoming_comment: Comment is too long\n"), std::string::npos);
}

TEST_F(StatusLoop, ActionsCountTwiceAndFailuresShowTheHumanText) {
  prepare("");
  load();
  pass();
  std::uint64_t r = state().revision;
  submit("refresh");
  EXPECT_EQ(pass(), PassEnd::action);
  // One step comes from the device refresh after the handler, the other from the pass itself.
  EXPECT_EQ(state().revision, r + 2);

  r = state().revision;
  submit("no_such_action");
  pass();
  LauncherState s = state();
  // Also two steps, though an unknown action never reaches the device refresh: the failure status
  // is counted instead.
  EXPECT_EQ(s.revision, r + 2);
  EXPECT_EQ(s.status, "The requested operation could not be completed.");
  EXPECT_NE(log_text().find(" no_such_action: Unknown launcher action\n"), std::string::npos);

  // A failing connection_status removes its session.
  c->sessions.emplace("gone", SessionEntry{{}, store::parse_device_id("111111111"), "Waiting for approval"});
  Action status = internal_action("connection_status");
  // The session is named in session_id, which the submit helper does not set, so the action is
  // built by hand.
  status.session_id = "gone";
  submit_launcher_action(handle, status);
  pass();
  EXPECT_TRUE(c->sessions.empty());
  EXPECT_TRUE(state().active_sessions.empty());

  // A full queue drops the 65th and says so without counting.
  for (int i = 0; i < 64; ++i) submit("refresh");
  r = state().revision;
  submit("copy_id", "123456789");
  // Read without a pass: the sender writes the busy text itself when the queue refuses the action.
  s = state();
  EXPECT_EQ(s.status, "Launcher busy; retry the action");
  EXPECT_EQ(s.revision, r);
}

TEST_F(StatusLoop, CopyIdReportsThroughTheClipboardFields) {
  prepare();
  load();
  pass();
  // The spaced ID is accepted and reaches the clipboard in its dashed form.
  submit("copy_id", "123 456 789");
  pass();
  LauncherState s = state();
  EXPECT_EQ(clipboard_text, "123-456-789");
  EXPECT_EQ(s.clipboard_status, "Remote ID copied to clipboard");
  EXPECT_EQ(s.clipboard_revision, 1u);
  // Thirty-three digits are no Remote ID. The error goes to the clipboard status, and the revision
  // rises as it does for a success.
  submit("copy_id", std::string(33, '1'));
  pass();
  s = state();
  EXPECT_EQ(s.clipboard_status, "Cannot copy Remote ID: Invalid Remote ID");
  EXPECT_EQ(s.clipboard_revision, 2u);
  EXPECT_EQ(s.status, "Ready");  // the action itself succeeded
}

// The ID is valid, so the missing sign-in alone causes the refusal, and nothing is written to the
// clipboard.
TEST_F(StatusLoop, CopyIdWhileSignedOut) {
  prepare("");
  load();
  pass();
  submit("copy_id", "123-456-789");
  pass();
  EXPECT_EQ(state().clipboard_status, "Cannot copy Remote ID: Sign in to copy a Remote ID");
  EXPECT_EQ(state().clipboard_revision, 1u);
  EXPECT_TRUE(clipboard_text.empty());
}

}  // namespace
}  // namespace loomview::launcher
