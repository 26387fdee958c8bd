/*
 * Tests the life of an outgoing session: the refusals before a request, an accepted request
 * through to its comment, and the answers, failures and stops in between. Some sessions come from
 * a real exchange with the test server and a stub worker; others are put straight into the
 * sessions map to reach one state quickly. Actions that the launcher normally receives from
 * watchers or workers are built by hand where their timing matters. Checks cover the shown state,
 * the log, the map, the server's requests and the worker's input pipe.
 */
#include "launcher/launcher_actions_fixture.h"
#include "launcher/records_json.h"
#include "launcher/worker_records.h"
#include "signaling/connections.h"

namespace loomview::launcher {
namespace {

using namespace std::chrono_literals;

class OutgoingActions : public LauncherActions {
 protected:
  // The message of the newest log line of the category.
  std::string last_logged(const std::string& category) {
    const std::string text = log_text();
    const std::string tag = " " + category + ": ";
    // Searches from the end, so an older line of the same category does not hide the newest. The
    // spaces and colon in the tag keep "connect" from matching "connected".
    const auto at = text.rfind(tag);
    if (at == std::string::npos) return "";
    const auto end = text.find('\n', at);
    return text.substr(at + tag.size(), end - at - tag.size());
  }
  // Takes the session ID twice, once for the action and once for the record inside it, so that a
  // test can make the two disagree.
  Action status_action(const std::string& session_id, const std::string& record_session, const std::string& state) {
    signaling::ConnectionStatus record;
    record.session_id = record_session;
    record.state = state;
    Action a = internal_action("connection_status");
    a.session_id = session_id;
    serialize_connection_status(record, a.comment);
    return a;
  }
  // The entry has no input pipe, like one whose worker has not been started. emplace keeps an
  // existing entry, so a session ID must be free before it is used again.
  void add_session(const std::string& sid, const char* id, const char* status) {
    c->sessions.emplace(sid, SessionEntry{{}, store::parse_device_id(id), status});
  }
};

TEST_F(OutgoingActions, ConnectRefusalsComeInTheirOrder) {
  load();
  const std::string own = c->client->id->text();
  // A generated Device ID parses but is longer than 9 characters, which leads to the length check
  // and not to the parse error.
  const std::string long_id = store::generate_device_id().text();
  WorkerInputPipe host;
  // The cases run in order and share the launcher: each setup builds on what the ones before it
  // left. An empty logged text means that the log is not compared.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string id;
    std::string logged;
    std::string shown;
  } cases[] = {
      {"not a device ID", [] {}, "12345678x", "", "Connection failed. Please check the Remote ID and try again."},
      {"a long Device ID", [] {}, long_id, "Please enter a valid 9-digit Remote ID.",
       "Please enter a valid 9-digit Remote ID."},
      {"hosting, own ID too", [&] { c->host_worker = host.take(); }, own,
       "Stop the incoming host session before connecting", "Connection failed. Please check the Remote ID and try again."},
      {"same ID open", [&] { c->host_worker.reset(); add_session("s1", "111111111", "Disconnecting"); }, "111-111-111",
       "A session to this Remote ID is already open or pending",
       "This Remote ID already has an open or pending session. Switch to its viewer window."},
      {"four open",
       [&] {
         // Together with s1 from the case before, these make four. Sessions that are waiting,
         // connecting or disconnecting count towards the limit just like a connected one.
         add_session("s2", "222222222", "Connected");
         add_session("s3", "333333333", "Connecting");
         add_session("s4", "444444444", "Waiting for approval");
       },
       "555555555", "The four-session limit has been reached; disconnect one session first",
       "Four sessions are already open or pending. Disconnect one before opening another."},
      {"own ID", [&] { c->sessions.clear(); }, own, "Cannot connect to this computer's own Remote ID",
       "Enter another computer's Remote ID."},
  };
  std::uint64_t attempts = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.setup();
    // Cleared for each case, so the last check of the loop speaks for this case alone: a refused
    // attempt must not reach the server.
    f.server().clear_requests();
    const LauncherState s = run("connect", k.id);
    // Each refusal inside the loop counts as an attempt, the unparsable ID included.
    EXPECT_EQ(s.connect_attempt, ++attempts);
    EXPECT_EQ(s.status, k.shown);
    if (!k.logged.empty()) EXPECT_EQ(last_logged("connect"), k.logged);
    EXPECT_FALSE(sent("/api/connections/request"));
  }

  // Signed out: refused before the attempt counts.
  run("logout");
  EXPECT_EQ(run("connect", "123456789").connect_attempt, attempts);
  EXPECT_EQ(last_logged("connect"), "Sign in to start a remote connection");
}

TEST_F(OutgoingActions, AnAcceptedRequestRunsTheWorkerAndItsOutcomeAwaitsAComment) {
  load();
  testing::TempDir data_b;
  signaling::SignalingClient b = other(data_b, "bob@example.test");
  // Must be set before the worker is started, as the stub reads its script from the environment.
  // This one makes it report a history row when it ends.
  testing::ScopedEnv script("WORKER_STUB_SCRIPT", "row");

  LauncherState s = run("connect", b.id->text());
  EXPECT_EQ(s.status, "Waiting for acceptance\u2026");
  ASSERT_EQ(s.active_sessions.size(), 1u);
  EXPECT_EQ(s.active_sessions[0].status, "Waiting for approval");
  const std::string sid = s.active_sessions[0].session_id;

  // Bob's side accepts and hands over the key "k3y", which has to turn up as the password in the
  // worker's request below.
  signaling::send_connection_decision_with_certificate(b, sid, 9000, "k3y", "", std::nullopt);
  // The answer arrives through a watcher, so actions are run until the entry leaves its waiting
  // state.
  ASSERT_TRUE(run_until([&] { return c->sessions.at(sid).status != "Waiting for approval"; }));
  s = state();
  EXPECT_EQ(s.status, "Opening the selected remote session\u2026");
  EXPECT_EQ(s.active_sessions.at(0).status, "Connecting");
  const auto requests = await_stub_requests("session-worker");
  ASSERT_EQ(requests.size(), 1u);
  const WorkerRequest request = deserialize_worker_request(requests[0]);
  EXPECT_EQ(request.password, "k3y");
  EXPECT_EQ(request.id, b.id->text());
  EXPECT_EQ(request.session_id, sid);
  EXPECT_EQ(request.account_email, "ann@example.test");
  EXPECT_FALSE(request.relay);

  // Stopping it: the stub finalizes its row and reports it.
  s = run(internal_action("disconnect_session"));  // no session ID: only the refresh
  Action stop = internal_action("disconnect_session");
  stop.session_id = sid;
  run(stop);

  // The stop merely marks the entry; it goes away when the worker's outcome has been handled.
  ASSERT_TRUE(run_until([&] { return c->sessions.empty(); }));
  s = state();
  EXPECT_TRUE(s.active_sessions.empty());
  EXPECT_EQ(s.status, "Session ended; you can save an optional Work Done comment");
  ASSERT_EQ(s.pending.size(), 1u);
  const std::string history_id = s.pending[0].history_id;
  // This mapping from row to server session is what lets the comment be posted under the right
  // session.
  EXPECT_EQ(c->comment_sync.at(history_id), sid);

  // The comment goes to the server once; the prompt goes.
  f.server().clear_requests();
  Action comment = internal_action("comment");
  comment.id = b.id->text();
  comment.history_id = history_id;
  comment.comment = "  fixed the printer  ";
  s = run(comment);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_NE(body_of("/api/connections/comment").find("\"fixed the printer\""), std::string::npos);
  f.server().clear_requests();
  // The first run used up the mapping, so the same comment again sends nothing, and the stored
  // text stays as it was.
  run(comment);
  EXPECT_FALSE(sent("/api/connections/comment"));
  EXPECT_EQ(store::list_history(c->store, *b.id).at(0).comment, "fixed the printer");
}

TEST_F(OutgoingActions, AnswersAndEndsOfRequests) {
  load();
  struct Case {
    const char* state;
    const char* shown;
  } refusals[] = {
      {"REJECTED", "The remote user rejected the connection."},
      {"TIMEOUT", "The connection could not be established. Please try again."},
      {"CONNECTION_FAILED", "The remote device is currently unavailable."},
  };
  for (const auto& k : refusals) {
    // The same session ID serves for each answer, because a refusal erases its entry.
    add_session("s1", "111111111", "Waiting for approval");
    const LauncherState s = run(status_action("s1", "s1", k.state));
    EXPECT_EQ(s.status, k.shown);
    EXPECT_TRUE(c->sessions.empty()) << k.state;
  }

  // Stale: no entry, or no longer waiting.
  LauncherState before = run("refresh");
  LauncherState s = run(status_action("s1", "s1", "REJECTED"));
  EXPECT_EQ(s.status, before.status);
  add_session("s1", "111111111", "Connecting");
  run(status_action("s1", "s1", "REJECTED"));
  EXPECT_EQ(c->sessions.count("s1"), 1u);
  c->sessions.clear();
  // An answer carried under another session ID than the one it names fails.
  add_session("s1", "111111111", "Waiting for approval");
  // The entry is looked up by the record's ID, s1, which is waiting. That gets the answer past the
  // stale check and on to the comparison with the action's s2.
  run(status_action("s2", "s1", "CONNECTION_ACCEPTED"));
  EXPECT_EQ(last_logged("connection_status"), "Mismatched signaling session response");
  c->sessions.clear();

  // An outcome without a row shows its error and adds nothing.
  add_session("s5", "555555555", "Connected");
  Action finished = internal_action("finished");
  finished.session_id = "s5";
  serialize_worker_outcome(Outcome{std::nullopt, "Session failed"}, finished.comment);
  s = run(finished);
  EXPECT_EQ(s.status, "Session failed");
  EXPECT_TRUE(s.pending.empty());
  // The text is the same either way, so this shows that a repeat does not replace it with the
  // ordinary end message.
  EXPECT_EQ(run(finished).status, "Session failed");  // repeated: no entry, no change

  Action failed = internal_action("failed");
  failed.comment = "Social login timed out";
  EXPECT_EQ(run(failed).status, "Social login timed out");
  // No entry has this ID, so the failure is ignored and the text of the sign-in failure remains.
  failed.session_id = "gone";
  failed.comment = "Connection failed. Please try again.";
  EXPECT_EQ(run(failed).status, "Social login timed out");

  // Stopping a running session writes one byte to its worker's input (the user's own end); the
  // pipe and the entry stay until the end is reported.
  WorkerInputPipe worker;
  // Holds a real pipe, unlike the entries from add_session, so the test can watch the other end.
  c->sessions.emplace("s7", SessionEntry{worker.take(), store::parse_device_id("777777777"), "Connecting"});
  Action stop = internal_action("disconnect_session");
  stop.session_id = "s7";
  s = run(stop);
  EXPECT_EQ(s.status, "Disconnecting the selected session\u2026");
  EXPECT_EQ(s.active_sessions.at(0).status, "Disconnecting");
  EXPECT_TRUE(worker.next_byte());
  EXPECT_FALSE(worker.closed());
  // A worker's late report of success must not undo the stop that the user asked for.
  Action late = internal_action("connected");
  late.session_id = "s7";
  EXPECT_EQ(run(late).active_sessions.at(0).status, "Disconnecting");
  // Dropping the entry destroys its end of the pipe, which the worker sees as a close.
  c->sessions.clear();
  EXPECT_TRUE(worker.closed());
  // A pipe that cannot take the byte at once is closed instead: the worker stops all the same.
  WorkerInputPipe full;
  // With the pipe full, the byte cannot be written without waiting, and the handler must not
  // block.
  full.fill();
  c->sessions.emplace("s8", SessionEntry{full.take(), store::parse_device_id("888888888"), "Connected"});
  stop.session_id = "s8";
  run(stop);
  // A reader meets the end of a pipe after the bytes still in it, so these are read first. The
  // check comes before the map is cleared, which would close the pipe by itself.
  full.drain();
  EXPECT_TRUE(full.closed());
  c->sessions.clear();

  // Withdrawing a waiting request tells the server.
  add_session("s6", "666666666", "Waiting for approval");
  Action withdraw = internal_action("disconnect_session");
  withdraw.session_id = "s6";
  f.server().clear_requests();
  s = run(withdraw);
  EXPECT_TRUE(c->sessions.empty());
  // The request is cancelled by a watcher in the background, so the test polls for up to 10
  // seconds instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sent("/api/connections/event") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(body_of("/api/connections/event").find("Controller cancelled the request"), std::string::npos);
}

}  // namespace
}  // namespace loomview::launcher
