/*
 * Runs the incoming handlers through the fixture's launcher, with a stub program in place of the
 * host worker. Requests are either put straight into the shared state or come from a second
 * signaling client. The checks then read the launcher state, the history rows, the log and the
 * requests the stub recorded. A handler's failure shows as a status text and a log line, not as an
 * exception in the test.
 */
#include "common/unicode_text.h"
#include "launcher/launcher_actions_fixture.h"
#include "launcher/worker_records.h"
#include "store/session_lease.h"

namespace loomview::launcher {
namespace {

using namespace std::chrono_literals;

class IncomingActions : public LauncherActions {
 protected:
  // Bypasses the signaling server, which knows nothing of a request offered this way. Tests that
  // check what the other side sees use incoming_from instead.
  void offer(signaling::IncomingRequest request) {
    std::lock_guard lock(c->shared->mutex);
    c->shared->state.incoming = std::move(request);
  }
  Action accept(const std::string& session_id, bool automatic = false) {
    Action a = internal_action("accept");
    a.id = session_id;
    a.automatic = automatic;
    return a;
  }
  // Finds the newest entry of the category by searching from the end. The 3 stands for the space
  // before the category and the colon and space after it, so for "accept" the message starts 9
  // characters after the match. Returns an empty text when nothing was logged.
  std::string last_logged(const std::string& category) {
    const std::string text = log_text();
    const auto at = text.rfind(" " + category + ": ");
    return at == std::string::npos ? "" : text.substr(at + category.size() + 3, text.find('\n', at) - at - category.size() - 3);
  }
  std::vector<store::History> rows(const char* id) { return store::list_history(c->store, store::parse_device_id(id)); }
};

TEST_F(IncomingActions, AcceptRefusalsInOrderLeaveStoreAndState) {
  load();
  const signaling::IncomingRequest request{true, "sid1", store::parse_device_id("123456789"), "Bob", "bob@example.test"};
  WorkerInputPipe host;
  // The cases build on each other and depend on their order: a setup removes the obstacle of the
  // case before it and adds its own. The first two have no request on offer, so their messages
  // also prove that the busy check comes before the pending check.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string id;
    std::string logged;
  } cases[] = {
      {"outgoing session", [&] { c->sessions.emplace("s", SessionEntry{{}, store::parse_device_id("111111111"), "Connected"}); },
       "sid1", "Disconnect outgoing sessions before accepting an incoming connection"},
      {"host worker", [&] { c->sessions.clear(); c->host_worker = host.take(); }, "sid1",
       "Disconnect outgoing sessions before accepting an incoming connection"},
      {"nothing pending", [&] { c->host_worker.reset(); }, "sid1", "Connection request is no longer pending"},
      {"another request", [&] { offer(request); }, "sid2", "Connection request changed"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.setup();
    const LauncherState s = run(accept(k.id));
    EXPECT_EQ(s.status, "The incoming connection could not be prepared.");
    EXPECT_EQ(last_logged("accept"), k.logged);
    EXPECT_FALSE(s.hosting);
  }
  EXPECT_EQ(state().incoming, request);  // a changed request stays offered
  run("logout");
  // Offered again with the right id, and with no session or worker left, so the sign-in check is
  // the one that refuses.
  offer(request);
  run(accept("sid1"));
  EXPECT_EQ(last_logged("accept"), "Sign in to accept remote connections");
  // The refusals come before the first write: no device saved, no row begun, no worker started.
  EXPECT_TRUE(store::list_saved_devices(c->store, "").empty());
  EXPECT_TRUE(rows("123456789").empty());
  EXPECT_TRUE(stub_requests("host-worker").empty());
}

TEST_F(IncomingActions, AcceptStartsTheHostWorkerWithItsRequest) {
  load();
  // The non-zero exit status is what makes this session's end count as failed further down.
  testing::ScopedEnv script("WORKER_STUB_SCRIPT", "exit 3");
  c->access.host_policy.disable_files = true;
  // Names longer than the store keeps are cut at a character boundary, not refused.
  std::string email = std::string(319, 'e') + "\u00e9@example.test";
  // The empty name brings out the fallback to the formatted device number.
  offer({true, "sid1", store::parse_device_id("123456789"), "", email});
  LauncherState s = run(accept("sid1"));
  EXPECT_EQ(s.status, "Preparing connection\u2026");
  EXPECT_EQ(s.host_status, "Preparing accepted connection\u2026");
  EXPECT_TRUE(s.hosting);
  EXPECT_FALSE(s.incoming);
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].display_name, "Device 123-456-789");
  const auto history = rows("123456789");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].direction, store::Direction::incoming);
  // A plain cut at 320 bytes would keep the first half of the two-byte character, which the UTF-8
  // check below would catch.
  EXPECT_EQ(history[0].account_email, std::string(319, 'e'));
  EXPECT_TRUE(text::is_valid_utf8(history[0].account_email));

  const auto lines = await_stub_requests("host-worker");
  ASSERT_EQ(lines.size(), 1u);
  const HostRequest request = deserialize_host_request(lines[0]);
  EXPECT_EQ(request.bind, "0.0.0.0:9000");
  EXPECT_EQ(request.password.size(), 64u);
  EXPECT_EQ(request.password.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key kept for the decision must be the worker's password, or the controller could not get
  // in.
  EXPECT_EQ(request.password, c->pending_host_decision->access_key);
  EXPECT_TRUE(request.attended_once);
  EXPECT_TRUE(request.policy.disable_files);
  // Plain HTTP signaling: no relay and no TLS folder, so no route proof either.
  EXPECT_FALSE(request.relay);
  EXPECT_FALSE(request.tls_directory);
  EXPECT_FALSE(request.direct_proof);
  EXPECT_FALSE(request.recording);

  // A failed end closes the row as failed and does not lock.
  c->access.lock_after_session = true;
  // Closing the worker's input lets the stub end, and its end then arrives as an action of its
  // own.
  c->host_worker.reset();
  ASSERT_TRUE(run_until([&] { return !state().hosting; }));  // the stub ends with status 3
  s = state();
  EXPECT_FALSE(s.hosting);
  EXPECT_EQ(rows("123456789").at(0).status, store::Status::failed);
  EXPECT_EQ(rows("123456789").at(0).disconnect_reason, "session_error");  // the only row yet
  EXPECT_TRUE(shell.calls().empty());
  // An empty folder shows that the lease was dropped along with the closing of the row.
  EXPECT_TRUE(std::filesystem::is_empty(store::lease_folder(c->store)));

  // An automatic accept while automatic sessions are recorded carries the recording.
  c->access.record_auto_sessions = true;
  c->access.recording_fps = 5;
  offer({false, "sid2", store::parse_device_id("123456789"), std::string(300, 'n'), "bob@example.test"});
  s = run(accept("sid2", true));
  EXPECT_TRUE(s.hosting);
  // Waits for two requests because the first worker's is still recorded; the new one is at index
  // 1.
  const HostRequest second = deserialize_host_request(await_stub_requests("host-worker", 2).at(1));
  ASSERT_TRUE(second.recording);
  EXPECT_EQ(second.recording->fps, 5);
  EXPECT_TRUE(second.recording->path.filename().string().starts_with("123456789_"));
  EXPECT_EQ(second.recording->path.extension(), ".avi");
  EXPECT_EQ(store::list_saved_devices(c->store, "").size(), 1u);  // already saved: not again
  const auto all = rows("123456789");
  // Both sessions belong to the same device, so the running row is picked by its status and not by
  // its position.
  const auto active = std::find_if(all.begin(), all.end(), [](const auto& h) { return h.status == store::Status::active; });
  ASSERT_NE(active, all.end());
  // The 300 letters take one byte each, so the cut falls exactly on the limit of 256.
  EXPECT_EQ(active->account_name, std::string(256, 'n'));
}

TEST_F(IncomingActions, AnAcceptThatFailsAfterItsRowBeganClosesTheRow) {
  load();
  // The spawn fails after the row and its lease exist, which sends the accept through
  // abandon_host_record.
  c->worker_spawn.program = f.data() / "no-such-program";
  offer({false, "sid1", store::parse_device_id("123456789"), "Bob", "bob@example.test"});
  const LauncherState s = run(accept("sid1"));
  EXPECT_EQ(s.status, "The incoming connection could not be prepared.");
  EXPECT_FALSE(s.hosting);
  EXPECT_FALSE(c->host_session);
  // Never set, as the spawn threw first. The rejection therefore comes from accept_action and not
  // from a later status line.
  EXPECT_FALSE(c->pending_host_decision);
  const auto history = rows("123456789");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, store::Status::failed);
  EXPECT_EQ(history[0].disconnect_reason, "session_error");
  EXPECT_TRUE(std::filesystem::is_empty(store::lease_folder(c->store)));
}

TEST_F(IncomingActions, ReadinessPostsTheDecisionAndTheEndClosesTheRow) {
  load();
  testing::TempDir data_b;
  signaling::SignalingClient b = other(data_b, "bob@example.test");
  testing::ScopedEnv script("WORKER_STUB_SCRIPT", "line Hosting on 0.0.0.0:9000");
  const auto request = incoming_from(b);
  run(accept(request.session_id));
  // Starts the recorded traffic afresh, so what body_of finds was sent from here on.
  f.server().clear_requests();
  ASSERT_TRUE(run_until([&] { return state().host_status != "Preparing accepted connection\u2026"; }));
  LauncherState s = state();
  EXPECT_EQ(s.host_status, "Host ready");
  EXPECT_EQ(s.status, "Waiting for the approved device\u2026");
  const std::string decision = body_of("/api/connections/decision");
  EXPECT_NE(decision.find("\"port\":9000"), std::string::npos) << decision;
  // The signaling address is plain HTTP here, so no certificate is sent.
  EXPECT_NE(decision.find("\"certificate\":\"\""), std::string::npos) << decision;
  const auto seen = signaling::poll_connection_status(b, request.session_id);
  EXPECT_EQ(seen.state, "CONNECTION_ACCEPTED");
  // Follows the key all the way: what the controller reads from the server equals the password the
  // worker was given.
  EXPECT_EQ(seen.access_key, deserialize_host_request(stub_requests("host-worker").at(0)).password);

  // Closing the pipe ends the stub with status 0: completed, the session-closed row, the lock.
  c->access.lock_after_session = true;
  // The lock is made to fail, to show that the session still closes as completed and the failure
  // just reaches the log.
  shell.fail_lock = "Windows could not lock the workstation";
  c->host_worker.reset();
  ASSERT_TRUE(run_until([&] { return !state().hosting; }));
  s = state();
  EXPECT_FALSE(s.hosting);
  // "Host ready" is not one of the texts that the end of a session replaces, so it stays.
  EXPECT_EQ(s.status, "Host ready");
  const auto history = store::list_history(c->store, *b.id);
  EXPECT_EQ(history.at(0).status, store::Status::completed);
  EXPECT_EQ(history.at(0).disconnect_reason, "session_closed");
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"lock"});
  EXPECT_EQ(last_logged("lock_after_session"), "Windows could not lock the workstation");
  EXPECT_NE(body_of("/api/connections/event").find("Remote session ended"), std::string::npos);
  // The watch is added because the acceptance was posted and the row closed; it lets a comment
  // from the controller reach this row later.
  ASSERT_EQ(c->comment_watch.size(), 1u);
  EXPECT_EQ(c->comment_watch[0].session_id, request.session_id);
}

TEST_F(IncomingActions, RejectAnswersThePendingRequest) {
  load();
  run("reject");
  EXPECT_EQ(last_logged("reject"), "Connection request is no longer pending");
  testing::TempDir data_b;
  signaling::SignalingClient b = other(data_b, "bob@example.test");
  const auto request = incoming_from(b);
  // A failed post keeps the request offered.
  f.reply_once("/api/connections/decision", 500, R"({"error":"down"})");
  // The failed post throws before the handler touches the state, so the next reject finds the same
  // request and succeeds.
  EXPECT_TRUE(run("reject", "ignored").incoming);
  const LauncherState s = run("reject", "ignored");
  EXPECT_EQ(s.status, "Connection rejected");
  EXPECT_FALSE(s.incoming);
  EXPECT_EQ(signaling::poll_connection_status(b, request.session_id).state, "REJECTED");
  EXPECT_TRUE(stub_requests("host-worker").empty());
}

TEST_F(IncomingActions, HostLinesThatAreNotReadinessAndAFailedDecision) {
  load();
  // Sent directly, with no worker and no pending decision, so just the text handling is at work.
  Action line = internal_action("host_status");
  line.comment = "Host exited before reporting readiness. Check the listening address.";
  LauncherState s = run(line);
  EXPECT_EQ(s.host_status, line.comment);
  EXPECT_EQ(s.status, line.comment);
  line.comment = "";
  EXPECT_EQ(run(line).host_status, "Host could not start");

  // Readiness with nobody hosting changes nothing.
  line.comment = "Hosting on 0.0.0.0:9000";
  // The earlier lines left their own text in the status, so the refusal is checked against this
  // copy.
  const LauncherState before = state();
  s = run(line);
  EXPECT_EQ(last_logged("host_status"), "Host session is no longer authorized");
  EXPECT_EQ(s.host_status, before.host_status);

  // The decision cannot be posted: the worker nobody can reach is stopped.
  testing::TempDir data_b;
  signaling::SignalingClient b = other(data_b, "bob@example.test");
  testing::ScopedEnv script("WORKER_STUB_SCRIPT", "line Hosting on 0.0.0.0:9000");
  run(accept(incoming_from(b).session_id));
  // Set up before the readiness line is handled, so the accepting decision is the post that gets
  // this reply.
  f.reply_once("/api/connections/decision", 500, R"({"error":"down"})");
  // The handler takes the decision out before it posts, so an empty slot means that the attempt
  // has begun.
  ASSERT_TRUE(run_until([&] { return !c->pending_host_decision; }));
  EXPECT_FALSE(c->host_worker);
  ASSERT_TRUE(run_until([&] { return !state().hosting; }));
  // The stub exits with status 0 when its input closes, so the row reads completed although the
  // decision was not delivered.
  EXPECT_EQ(store::list_history(c->store, *b.id).at(0).status, store::Status::completed);
}

}  // namespace
}  // namespace loomview::launcher
