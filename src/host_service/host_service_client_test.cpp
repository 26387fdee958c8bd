/*
 * Drives the client and its real worker against a fake service on a local socket and a fake
 * console session. Tests script replies by request kind, call the client, then compare the error
 * text, the request kinds received and the number of connections opened. Kind 1 is the status
 * request, 2 enrollment, 3 a frame, 4 input, 5 stop, 6 Ctrl+Alt+Del, and 7 or 8 a console move.
 * Replies for the start-up status must be queued before the client is made, because the worker
 * asks for it at once.
 */
#include "tests/support/error_of.h"
#include "host_service/host_service_client.h"

#include "common/log.h"
#include "platform/fake/fake_console_session.h"
#include "tests/support/host_service/fake_host_service.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace loomview::host_service {
namespace {

using loomview::testing::error_message_of;

using loomview::testing::FakeHostService;
using loomview::testing::FakeReply;
using loomview::testing::ForeignSocketOwner;
using loomview::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The tests use coordinates from 0 to 1 as valid positions; 1.5 serves as the rejected one.
proto::InputEvent pointer(float x, float y) {
  proto::InputEvent e;
  e.mutable_mouse_move()->set_x(x);
  e.mutable_mouse_move()->set_y(y);
  return e;
}

class HostServiceClientTest : public ::testing::Test {
 protected:
  // The console-moved flag belongs to the process, so it is cleared on both sides of each test to
  // keep one test's move out of the next.
  HostServiceClientTest() { reset_console_moved_for_testing(); }
  ~HostServiceClientTest() override { reset_console_moved_for_testing(); }

  // Generous limits: the tests that need a limit to pass set a short one of their own.
  HostServiceSettings settings_for(const FakeHostService& service) const {
    HostServiceSettings s;
    s.socket_path = service.socket_path();
    s.status_path = service.status_path();
    s.service_uids = {FakeHostService::uid()};
    s.busy_window = 5s;
    s.busy_pause = 10ms;
    s.request_timeout = 5s;
    s.console_request_timeout = 10s;
    // Each caller wait is twice the request timeout behind it, 10 s against 5 s and 20 s against
    // 10 s, so a request that hangs ends with the worker's own error before the caller's channel
    // wait runs out.
    s.start_wait = 10s;
    s.reply_wait = 10s;
    s.enrollment_wait = 10s;
    s.console_wait = 20s;
    s.console = console;
    return s;
  }

  // Leaves two requests, kinds 1 and 2, and two connections behind, since start-up uses one of its
  // own. Tests that count requests or connections start from these numbers.
  HostServiceClient enrolled_client(FakeHostService& service) {
    HostServiceClient client = start_host_service_client(true, settings_for(service));
    EXPECT_EQ(client.enrolled, 1);
    check_service_enrollment(client);
    EXPECT_TRUE(signin_agent_active(client));
    return client;
  }

  TempDir dir;
  // Handed to every client through settings_for, so a test can steer and count the console calls
  // the client makes.
  std::shared_ptr<platform::FakeConsoleSession> console = std::make_shared<platform::FakeConsoleSession>();
};

TEST_F(HostServiceClientTest, StartupMarksFollowTheFirstStatusReply) {
  struct Case {
    const char* name;
    FakeReply status;
    std::uint8_t enrolled;
    std::uint8_t ctrl_alt_del;
  };
  // The first status byte holds the flags: 0xFE has every bit but bit 0 set, so the account is
  // enrolled without Ctrl+Alt+Del. A single byte still counts as an answer, while an empty body or
  // a failure report does not.
  const std::vector<Case> cases = {
      {"enrolled, Ctrl+Alt+Del allowed", FakeReply::status(0x01, 2), 1, 1},
      {"enrolled, policy forbids it", FakeReply::status(0x00, 2), 1, 0},
      {"other flag bits only", FakeReply::status(0xFE, 1), 1, 0},
      {"one byte", FakeReply::with_body({0x01}), 1, 1},
      {"empty status: not enrolled", FakeReply::empty_status(), 0, 0},
      {"failure report", FakeReply::failure(1), 0, 0},
  };
  for (const auto& c : cases) {
    // A folder per case gives each fake service its own socket and status paths.
    TempDir folder;
    FakeHostService service(folder.path());
    service.push_reply(1, c.status);
    HostServiceClient client = start_host_service_client(true, settings_for(service));
    EXPECT_EQ(client.enrolled, c.enrolled) << c.name;
    EXPECT_EQ(client.ctrl_alt_del_allowed, c.ctrl_alt_del) << c.name;
  }
}

// An empty status sets no marks but does not end the worker, unlike a status that times out.
TEST_F(HostServiceClientTest, EmptyStatusStillServesCommands) {
  FakeHostService service(dir.path());
  service.push_reply(1, FakeReply::empty_status());
  HostServiceClient client = start_host_service_client(true, settings_for(service));
  EXPECT_EQ(client.enrolled, 0);
  // The start-up connection is closed; the query connects anew and reads byte 1.
  EXPECT_EQ(query_host_service(client), 2);
  EXPECT_EQ(service.connections(), 2U);
}

// With use_service false the marks stay 0 and the agent flag stays false, so most calls are
// refused before posting. The query has no such check and gets its 0 from the failed exchange with
// the worker.
TEST_F(HostServiceClientTest, WithoutTheServiceEverythingRefuses) {
  FakeHostService service(dir.path());
  HostServiceClient client = start_host_service_client(false, settings_for(service));
  EXPECT_EQ(client.enrolled, 0);
  EXPECT_EQ(client.ctrl_alt_del_allowed, 0);
  EXPECT_EQ(error_message_of([&] { check_service_enrollment(client); }), "Windows host service is not enrolled for this user");
  EXPECT_EQ(error_message_of([&] { move_session_to_console(client, true); }),
            "Windows host service is not enrolled for this user");
  EXPECT_EQ(error_message_of([&] { send_ctrl_alt_del(client); }), "Windows policy does not permit service Ctrl+Alt+Del");
  EXPECT_EQ(error_message_of([&] { capture_signin_frame(client); }), "Sign-in agent is inactive");
  EXPECT_EQ(error_message_of([&] { send_signin_input(client, pointer(0.5F, 0.5F)); }), "Sign-in agent is inactive");
  EXPECT_EQ(query_host_service(client), 0);
  stop_signin_agent(client);  // the worker has ended: no error
  EXPECT_FALSE(signin_agent_active(client));
  EXPECT_EQ(service.connections(), 0U);
}

TEST_F(HostServiceClientTest, PolicyMarkRefusesCtrlAltDelLocally) {
  FakeHostService service(dir.path());
  service.push_reply(1, FakeReply::status(0x00, 2));
  HostServiceClient client = start_host_service_client(true, settings_for(service));
  ASSERT_EQ(client.enrolled, 1);
  EXPECT_EQ(error_message_of([&] { send_ctrl_alt_del(client); }), "Windows policy does not permit service Ctrl+Alt+Del");
  // Only the start-up status was sent; the refused key request never left the client.
  EXPECT_EQ(service.request_kinds(), (Bytes{1}));
}

// Needs the enrolled and policy marks but no sign-in agent, so no enrollment request is made
// first.
TEST_F(HostServiceClientTest, CtrlAltDelAnswers) {
  FakeHostService service(dir.path());
  HostServiceClient client = start_host_service_client(true, settings_for(service));
  EXPECT_EQ(error_message_of([&] { send_ctrl_alt_del(client); }), "");
  // A failure reply to this kind becomes a plain no, not a thrown startup report as it does for
  // enrollment.
  service.push_reply(6, FakeReply::failure(0));
  EXPECT_EQ(error_message_of([&] { send_ctrl_alt_del(client); }), "Ctrl+Alt+Del unavailable");
  EXPECT_EQ(service.request_kinds(), (Bytes{1, 6, 6}));
}

TEST_F(HostServiceClientTest, ServiceNotRunningAtStart) {
  FakeHostService service(dir.path(), FakeHostService::Options{.state = "stopped"});
  log::Capture logs;
  HostServiceClient client = start_host_service_client(true, settings_for(service));
  EXPECT_EQ(client.enrolled, 0);
  EXPECT_TRUE(logs.contains("Host service is not running"));
  EXPECT_EQ(query_host_service(client), 0);
  // Neither the start-up nor the later query sent a request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HostServiceClientTest, ForeignSocketOwnerIsNotTrusted) {
  // The fake does not listen, which leaves its socket path free for the foreign owner to take.
  FakeHostService service(dir.path(), FakeHostService::Options{.listen = false});
  ForeignSocketOwner other(service.socket_path());
  log::Capture logs;
  HostServiceClient client = start_host_service_client(true, settings_for(service));
  EXPECT_EQ(client.enrolled, 0);
  EXPECT_TRUE(logs.contains("Untrusted service pipe"));
}

TEST_F(HostServiceClientTest, BusySocketIsRetriedAtStart) {
  FakeHostService service(dir.path(), FakeHostService::Options{.busy = true});
  // Starting blocks until the status arrives or its wait ends, so it runs on another thread while
  // this one clears the busy state.
  auto starting = std::async(std::launch::async, [&] { return start_host_service_client(true, settings_for(service)); });
  // Well inside the 5 s busy window, and long enough for retries at the 10 ms pause.
  std::this_thread::sleep_for(200ms);
  service.set_busy(false);
  const HostServiceClient client = starting.get();
  EXPECT_EQ(client.enrolled, 1);
  EXPECT_EQ(client.ctrl_alt_del_allowed, 1);
}

TEST_F(HostServiceClientTest, LateStartupStatusIsDroppedButTheWorkerCarriesOn) {
  FakeHostService service(dir.path());
  service.push_reply(1, FakeReply::status(0x01, 2).held());
  HostServiceSettings settings = settings_for(service);
  // The caller gives up after 100 ms while the worker may wait 5 s for the same reply. The marks
  // therefore stay 0, yet the worker finishes start-up after the release and answers the query.
  settings.start_wait = 100ms;
  HostServiceClient client = start_host_service_client(true, settings);
  EXPECT_EQ(client.enrolled, 0);
  service.release();
  EXPECT_EQ(query_host_service(client), 2);
}

TEST_F(HostServiceClientTest, StartupStatusTimeoutEndsTheWorker) {
  FakeHostService service(dir.path());
  service.push_reply(1, FakeReply::status(0x01, 2).held());
  HostServiceSettings settings = settings_for(service);
  // The reverse of the late status: here the worker's own limit of 100 ms runs out first, well
  // within the caller's 10 s start wait, and that ends the worker.
  settings.request_timeout = 100ms;
  HostServiceClient client = start_host_service_client(true, settings);
  EXPECT_EQ(client.enrolled, 0);
  // The worker has ended: the query never reaches the service.
  EXPECT_EQ(query_host_service(client), 0);
  service.release();
  EXPECT_EQ(service.request_kinds(), (Bytes{1}));
}

TEST_F(HostServiceClientTest, RequestTimeoutsFollowTheKind) {
  FakeHostService service(dir.path());
  HostServiceSettings settings = settings_for(service);
  // The two limits lie on either side of the 600 ms delay used below: a move that is answered
  // after 600 ms passes under 5 s but would fail under 150 ms.
  settings.request_timeout = 150ms;
  settings.console_request_timeout = 5s;
  HostServiceClient client = start_host_service_client(true, settings);
  ASSERT_EQ(client.enrolled, 1);

  // A status request held past its limit reads as 0 and drops the connection.
  service.push_reply(1, FakeReply::status(0x01, 1).held());
  EXPECT_EQ(query_host_service(client), 0);
  service.release();
  // Taken after the timed-out query, so the single extra connection can only come from the next
  // one.
  const std::size_t before = service.connections();
  EXPECT_EQ(query_host_service(client), 2);
  EXPECT_EQ(service.connections(), before + 1);

  // A console move may take longer than any other request.
  service.push_reply(7, FakeReply::console(3).after(600ms));
  EXPECT_EQ(move_session_to_console(client, false), ConsoleMoveOutcome::NotDisconnected);
}

TEST_F(HostServiceClientTest, ConsoleMoveTimeoutDropsTheConnection) {
  FakeHostService service(dir.path());
  HostServiceSettings settings = settings_for(service);
  settings.console_request_timeout = 200ms;
  HostServiceClient client = start_host_service_client(true, settings);
  // Kind 8 is the move a viewer asked for, matching the true argument below; a move with false
  // goes out as kind 7.
  service.push_reply(8, FakeReply::console(1).held());
  EXPECT_EQ(error_message_of([&] { move_session_to_console(client, true); }), "Host service timed out");
  // The error is thrown before the outcome is looked at, so no move is recorded even though the
  // held reply would have reported one.
  EXPECT_FALSE(any_console_moved());
  service.release();
  const std::size_t before = service.connections();
  EXPECT_EQ(query_host_service(client), 2);
  EXPECT_EQ(service.connections(), before + 1);
}

TEST_F(HostServiceClientTest, CallerWaitsAreLimited) {
  FakeHostService service(dir.path());
  HostServiceSettings settings = settings_for(service);
  settings.reply_wait = 100ms;
  // Far below the 5 s request timeout, so the caller's channel wait ends first and its message is
  // the one seen, not the worker's timeout.
  settings.enrollment_wait = 100ms;
  HostServiceClient client = start_host_service_client(true, settings);
  service.set_reply(2, FakeReply::of_kind(2).held());
  EXPECT_EQ(error_message_of([&] { check_service_enrollment(client); }), "timed out waiting on channel");
  // Lets the worker out of the held request before the fake service goes away.
  service.release();
}

TEST_F(HostServiceClientTest, EnrollmentFailureCarriesTheReport) {
  FakeHostService service(dir.path());
  HostServiceClient client = start_host_service_client(true, settings_for(service));
  service.push_reply(2, FakeReply::failure(10, 3, 5, 0xC0000142));
  // Catching the derived type shows that the report crosses from the worker thread to the caller
  // intact, not just as text.
  try {
    check_service_enrollment(client);
    FAIL() << "enrollment succeeded";
  } catch (const StartupReportError& e) {
    EXPECT_EQ(e.report().stage, StartupStage::CreateProcess);
    EXPECT_STREQ(e.what(),
                 "Windows sign-in startup failed at create_agent_process (Windows error 5) (agent exit 0xC0000142)");
  }
  // The agent flag is set only by a successful enrollment, so input and frames stay refused after
  // the failure.
  EXPECT_FALSE(signin_agent_active(client));
}

TEST_F(HostServiceClientTest, SigninFramesAndInputReachTheService) {
  FakeHostService service(dir.path());
  HostServiceClient client = enrolled_client(service);
  // Two pixels by one at four bytes each: the stride is 8 and the body needs exactly 8 bytes.
  service.push_reply(3, FakeReply::frame(2, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
  const capture::CapturedFrame frame = capture_signin_frame(client);
  EXPECT_EQ(frame.width, 2U);
  EXPECT_EQ(frame.height, 1U);
  EXPECT_EQ(frame.stride, 8U);
  EXPECT_EQ(frame.data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_GT(frame.timestamp_ms, 0U);

  const proto::InputEvent event = pointer(0.25F, 1.0F);
  send_signin_input(client, event);
  // Refused on the calling thread, so it adds no request and the total below stays at four.
  EXPECT_EQ(error_message_of([&] { send_signin_input(client, pointer(1.5F, 0.0F)); }), "Invalid pointer");
  // Input is posted without waiting for a reply, so the test must wait for its arrival before
  // reading the list.
  ASSERT_TRUE(service.wait_for_requests(4));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4U);
  // Index 3 follows the status, enrollment and frame requests.
  EXPECT_EQ(requests[3].kind, 4);
  const std::string encoded = event.SerializeAsString();
  EXPECT_EQ(requests[3].body, Bytes(encoded.begin(), encoded.end()));
  // Start-up on its own connection; the rest share one.
  EXPECT_EQ(service.connections(), 2U);
}

// Follows one connection through failures that keep it and one that does not; the connection count
// stays at 2 until the last step.
TEST_F(HostServiceClientTest, KeepAndDropRules) {
  FakeHostService service(dir.path());
  HostServiceClient client = enrolled_client(service);
  ASSERT_EQ(service.connections(), 2U);

  // Back-to-back queries share the connection.
  EXPECT_EQ(query_host_service(client), 2);
  EXPECT_EQ(query_host_service(client), 2);
  EXPECT_EQ(service.connections(), 2U);

  // The agent refusing one input event keeps everything.
  service.push_reply(4, FakeReply::failure(47));
  send_signin_input(client, pointer(0.5F, 0.5F));
  service.push_reply(4, FakeReply::failure(38));
  send_signin_input(client, pointer(0.5F, 0.5F));
  // Commands are handled in order, so once this query is answered both refused inputs have been
  // processed and the checks below cannot run too early.
  EXPECT_EQ(query_host_service(client), 2);
  EXPECT_TRUE(signin_agent_active(client));
  EXPECT_EQ(service.connections(), 2U);

  // A console move's odd reply or report keeps the connection.
  service.push_reply(7, FakeReply::console(5));
  // The known outcomes are 1 to 4, so 5 is refused as a value, yet the reply was well formed and
  // the connection survives.
  EXPECT_EQ(error_message_of([&] { move_session_to_console(client, false); }), "Unexpected console transfer reply");
  service.push_reply(7, FakeReply::failure(2));
  EXPECT_EQ(error_message_of([&] { move_session_to_console(client, false); }),
            "Windows sign-in startup failed at create_private_pipe");
  service.push_reply(7, FakeReply::console(2).after(0ms));
  EXPECT_EQ(move_session_to_console(client, false), ConsoleMoveOutcome::AlreadyOnConsole);
  // Being on the console already is a success for the caller but not a move, so the process flag
  // stays clear.
  EXPECT_FALSE(any_console_moved());
  EXPECT_EQ(service.connections(), 2U);
  EXPECT_TRUE(signin_agent_active(client));

  // Any other input failure drops the connection and the agent.
  service.push_reply(4, FakeReply::failure(36));
  send_signin_input(client, pointer(0.5F, 0.5F));
  // Waits out the failed input as before, but must open a third connection because that failure
  // closed the second.
  EXPECT_EQ(query_host_service(client), 2);
  EXPECT_FALSE(signin_agent_active(client));
  EXPECT_EQ(service.connections(), 3U);
  EXPECT_EQ(error_message_of([&] { send_signin_input(client, pointer(0.5F, 0.5F)); }), "Sign-in agent is inactive");
}

TEST_F(HostServiceClientTest, BadRepliesDropTheConnection) {
  struct Case {
    const char* name;
    std::uint8_t kind;  // 3: frame, 7: console move
    FakeReply reply;
    std::string error;
  };
  // Every case breaks the reply at a different point. The malformed frame claims 2 by 2 pixels,
  // which need 16 bytes, and brings 15; the oversized reply only announces its 129 bytes in a
  // header; the last console reply answers kind 7 with kind 8.
  const std::vector<Case> cases = {
      {"malformed frame", 3, FakeReply::frame(2, 2, Bytes(15, 0)), "Invalid desktop frame"},
      {"frame of another kind", 3, FakeReply::of_kind(1, {1, 2}), "Unexpected host service response"},
      {"not a report", 3, FakeReply::failure_body({1, 2, 3}), "Host service operation unavailable"},
      {"report", 3, FakeReply::failure(36), "Windows sign-in startup failed at capture_sign_in_frame"},
      {"wrong magic", 3, FakeReply::raw_header("ZVW2", 3, 0), "Unsupported local protocol"},
      {"oversized small reply", 7, FakeReply::raw_header("ZVW1", 255, 129), "Message limit"},
      {"console reply of another kind", 7, FakeReply::of_kind(8, {1}), "Unexpected host service response"},
      {"hang-up", 7, [] { FakeReply r; r.hang_up = true; return r; }(), "early eof"},
  };
  for (const auto& c : cases) {
    TempDir folder;
    FakeHostService service(folder.path());
    HostServiceClient client = enrolled_client(service);
    service.push_reply(c.kind, c.reply);
    const std::string error = c.kind == 3 ? error_message_of([&] { capture_signin_frame(client); })
                                          : error_message_of([&] { move_session_to_console(client, false); });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(signin_agent_active(client)) << c.name;
    EXPECT_EQ(query_host_service(client), 2) << c.name;
    // Start-up, the connection the bad reply closed, and the one the query opened afterwards.
    EXPECT_EQ(service.connections(), 3U) << c.name;
  }
}

TEST_F(HostServiceClientTest, SixtyFifthQueuedInputIsRefused) {
  FakeHostService service(dir.path());
  HostServiceClient client = enrolled_client(service);
  service.push_reply(3, FakeReply::frame(1, 1, {0, 0, 0, 255}).held());
  // The call blocks until the held frame is released, so it needs a thread of its own while this
  // one fills the queue.
  auto frame = std::async(std::launch::async, [&] { return capture_signin_frame(client); });
  // The worker is now inside the frame request.
  ASSERT_TRUE(service.wait_for_requests(3));
  // The worker has already taken the frame command off the queue, so all 64 slots are free.
  // Without the wait above, that command could still hold a slot and an earlier input would be
  // refused.
  for (int i = 0; i < 64; ++i) send_signin_input(client, pointer(0.5F, 0.5F));
  EXPECT_EQ(error_message_of([&] { send_signin_input(client, pointer(0.5F, 0.5F)); }), "sending on a full channel");
  service.release();
  EXPECT_EQ(frame.get().width, 1U);
  // Three requests before the burst and the 64 accepted inputs; the refused one is not sent later.
  EXPECT_TRUE(service.wait_for_requests(3 + 64));
}

TEST_F(HostServiceClientTest, StopSendsOnlyOverAConnection) {
  FakeHostService service(dir.path());
  HostServiceSettings settings = settings_for(service);
  // Bounds how long the worker waits for the unanswered stop before it closes the connection.
  settings.request_timeout = 150ms;
  HostServiceClient client = start_host_service_client(true, settings);
  // The start-up connection is already closed, so the request list below shows no stop between the
  // two status requests.
  stop_signin_agent(client);  // no connection: nothing to send
  EXPECT_EQ(query_host_service(client), 2);
  // The service does not answer the stop; the connection is closed all the same.
  service.push_reply(5, FakeReply{}.held());
  stop_signin_agent(client);
  ASSERT_TRUE(service.wait_for_requests(3));
  EXPECT_EQ(service.request_kinds(), (Bytes{1, 1, 5}));
  service.release();
  EXPECT_EQ(query_host_service(client), 2);
  // One for start-up, one for the first query and the stop, and a new one for the last query.
  EXPECT_EQ(service.connections(), 3U);
}

TEST_F(HostServiceClientTest, ClosingModeAnswersWithoutTheService) {
  FakeHostService service(dir.path());
  HostServiceClient client = enrolled_client(service);
  // Made before the close, to show that closing through one handle takes effect in the other
  // through the shared flags and queue.
  HostServiceClient copy = clone_host_service_client(client);
  close_host_service_client(client);
  EXPECT_FALSE(signin_agent_active(copy));

  // The copy still has its marks at 1, so this and the next three calls pass the local checks and
  // the worker itself refuses them. The frame call fails earlier, on the cleared agent flag.
  EXPECT_EQ(query_host_service(copy), 0);
  EXPECT_EQ(error_message_of([&] { check_service_enrollment(copy); }), "Windows sign-in connection closed");
  EXPECT_EQ(error_message_of([&] { move_session_to_console(copy, true); }), "Connection closed");
  EXPECT_EQ(error_message_of([&] { send_ctrl_alt_del(copy); }), "Ctrl+Alt+Del unavailable");
  EXPECT_EQ(error_message_of([&] { capture_signin_frame(copy); }), "Sign-in agent is inactive");
  // The stop went over the open connection, and nothing after it.
  EXPECT_EQ(service.request_kinds(), (Bytes{1, 2, 5}));
  EXPECT_TRUE(service.wait_for_open_connections(0));
}

TEST_F(HostServiceClientTest, ClosingWhileEnrollmentRunsRefusesIt) {
  FakeHostService service(dir.path());
  HostServiceClient client = start_host_service_client(true, settings_for(service));
  service.push_reply(2, FakeReply::of_kind(2).held());
  auto enrolling = std::async(std::launch::async, [&] { return error_message_of([&] { check_service_enrollment(client); }); });
  // Makes sure the enrollment has reached the service, so closing interrupts a running request and
  // not a queued one.
  ASSERT_TRUE(service.wait_for_requests(2));
  close_host_service_client(client);
  // The service now reports success, but closing mode was set meanwhile, so the worker must refuse
  // the result and leave the agent inactive.
  service.release();
  EXPECT_EQ(enrolling.get(), "Windows sign-in connection closed");
  EXPECT_FALSE(signin_agent_active(client));
}

// The inner scope destroys the only handle, which closes the queue and lets the worker leave.
TEST_F(HostServiceClientTest, LastHandleGoneEndsTheWorker) {
  FakeHostService service(dir.path());
  {
    HostServiceClient client = enrolled_client(service);
    ASSERT_TRUE(service.wait_for_open_connections(1));  // an earlier request's connection may still be closing
  }
  EXPECT_TRUE(service.wait_for_open_connections(0));
  // No kind 5 here: dropping the handle closes the connection without sending a stop request.
  EXPECT_EQ(service.request_kinds(), (Bytes{1, 2}));
}

TEST_F(HostServiceClientTest, ThreadStartFailureGivesADeadClient) {
  FakeHostService service(dir.path());
  HostServiceSettings settings = settings_for(service);
  // Throws the kind of error std::thread gives when the system cannot create another thread.
  settings.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  log::Capture logs;
  HostServiceClient client = start_host_service_client(true, settings);
  EXPECT_EQ(client.enrolled, 0);
  EXPECT_EQ(query_host_service(client), 0);
  // Closed rather than full, so callers fail at once instead of seeing a queue nobody empties.
  EXPECT_EQ(client.commands.try_send(StopCommand{}), TrySend::closed);
  // Closing must not throw on such a handle, as the refused stop is swallowed.
  close_host_service_client(client);
  EXPECT_TRUE(logs.contains("cannot start the host service worker"));
  EXPECT_EQ(service.connections(), 0U);
}

// Each case changes one condition of the lock rule. Only a process that made a move, and whose own
// nonzero session is both on the console and unlocked, locks the workstation: own 3 with active 3
// locks once, own 3 with active 4 does not.
TEST_F(HostServiceClientTest, ConsoleMoveMarksAndTheLockRule) {
  struct Case {
    const char* name;
    bool move;  // outcome 1 before the close
    std::optional<std::uint32_t> own;
    std::optional<std::uint32_t> active;
    bool unlocked;
    int locks;
  };
  const std::vector<Case> cases = {
      {"never moved", false, 3, 3, true, 0},
      {"moved, unlocked console session", true, 3, 3, true, 1},
      {"moved, locked", true, 3, 3, false, 0},
      {"moved, another session on the console", true, 3, 4, true, 0},
      {"moved, no console", true, 3, std::nullopt, true, 0},
      {"moved, session 0", true, 0, 0, true, 0},
      {"moved, own session unreadable", true, std::nullopt, 3, true, 0},
  };
  for (const auto& c : cases) {
    reset_console_moved_for_testing();
    TempDir folder;
    FakeHostService service(folder.path());
    // A fresh fake per case, set up before settings_for copies the pointer into the settings.
    console = std::make_shared<platform::FakeConsoleSession>();
    console->set_process_session_id(c.own);
    console->set_active_console_session_id(c.active);
    console->set_unlocked(c.unlocked);
    HostServiceSettings settings = settings_for(service);
    // is_console_session has no handle to read settings from and uses the process defaults, so the
    // fake has to be installed there too.
    set_default_host_service_settings(settings);
    HostServiceClient client = start_host_service_client(true, settings);

    // False in every case, even with matching session ids, because no move has happened yet.
    EXPECT_FALSE(is_console_session()) << c.name;
    if (c.move) {
      service.push_reply(8, FakeReply::console(1));
      EXPECT_EQ(move_session_to_console(client, true), ConsoleMoveOutcome::Move) << c.name;
      EXPECT_TRUE(client.moved_to_console->load()) << c.name;
      EXPECT_TRUE(any_console_moved()) << c.name;
      // Expects the same test the client makes, except for the unlocked state, which matters only
      // to locking.
      EXPECT_EQ(is_console_session(), c.own && *c.own != 0 && c.own == c.active) << c.name;
    }
    // is_console_session may have used the probe already, so the checks compare counts across the
    // close alone.
    const auto before = console->calls();
    close_host_service_client(client);
    const auto after = console->calls();
    EXPECT_FALSE(client.moved_to_console->load()) << c.name;
    EXPECT_EQ(after.lock_workstation - before.lock_workstation, c.locks) << c.name;
    // Without a move the close returns before it asks for any session id.
    if (!c.move) {
      EXPECT_EQ(after.process_session_id, before.process_session_id) << c.name;
    }
    // Closing clears the handle's own mark but leaves the process flag as it was.
    EXPECT_EQ(any_console_moved(), c.move) << c.name;
  }
  // Puts plain defaults back, so that later tests do not pick up this test's paths and fake
  // console.
  set_default_host_service_settings(HostServiceSettings{});
}

// With no console session to report, the lock rule can never be met through this probe, and a
// direct lock request reports failure.
TEST(ConsoleSessionLinux, HasNoConsoleSession) {
  auto probe = platform::make_system_console_session();
  EXPECT_FALSE(probe->active_console_session_id().has_value());
  EXPECT_FALSE(probe->lock_workstation());
}

}  // namespace
}  // namespace loomview::host_service
