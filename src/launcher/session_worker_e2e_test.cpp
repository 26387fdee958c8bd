// Both workers of the real program, started by the launcher's spawns, meet through the relay of
// the signaling double: the host worker hosts on the relay, the session worker shows its viewer
// on a private X server. The session is made with the double's relay-session control.

#include "launcher/worker_lines.h"
#include "launcher/worker_spawn.h"

#include "routes/relay_test_session.h"
#include "signaling/client.h"
#include "store/library.h"
#include "store/local_database.h"
#include "transport/host_identity.h"
#include "tests/support/child_process.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/private_x_server.h"
#include "tests/support/run_tool.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_close/window_close.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace loomview::launcher {
namespace {

using namespace std::chrono_literals;
using loomview::testing::ScopedEnv;
using loomview::testing::SignalingDouble;
using loomview::testing::TempDir;

constexpr const char* kRemoteId = "123456789";
constexpr const char* kTitle = "Remote computer (123-456-789)";
// The same as xdotool's pattern.
constexpr const char* kTitlePattern = "^Remote computer \\(123-456-789\\)$";
constexpr const char* kAccessKey = "e2e-access-key";

// The ids of the windows titled like the viewer, one a line; empty when there are none.
std::string viewer_windows() {
  return loomview::testing::run_tool({"xdotool", "search", "--name", kTitlePattern}).out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The next action of a watcher; a closed queue reads as "closed".
Action next_action(ActionReceiver& receiver) {
  auto [status, action] = receiver.receive_for(60s);
  if (!action) {
    Action none;
    none.action = status == ReceiveStatus::closed ? "closed" : "timed out";
    return none;
  }
  return *action;
}

bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The children of this process that run the given worker role.
std::vector<pid_t> workers_of_role(const std::string& role) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(std::string(1, '\0') + role) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

class WorkersMeet : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = x_.start();
    ASSERT_TRUE(display_) << "no private X server";
    display_env_.emplace("DISPLAY", *display_);
    ca_ = loomview::testing::make_test_ca(dir_ / "ca");
    server_ = std::make_unique<SignalingDouble>(routes::testing::tls_double_options(ca_));
    cert_env_.emplace("SSL_CERT_FILE", ca_.ca.string());
    origin_env_.emplace("LOOMVIEW_SIGNALING_URL", server_->origin());
    controller_dir_ = dir_ / "controller";
    host_dir_ = dir_ / "host";
    new_relay_session();
    certificate_ = hex(transport::load_or_create_host_identity(host_dir_ / "tls").cert_der);
  }

  // Each relay session takes each side once.
  void new_relay_session() {
    const std::string controller_token = signaling::open_signaling_client(controller_dir_).token;
    const std::string host_token(64, 'a');
    signaling::SignalingClient control;
    control.address = server_->origin();
    signaling::init_http_client();
    const auto reply = nlohmann::json::parse(signaling::signaling_request(
        control, "POST", "/__double/relay-session",
        nlohmann::json{{"controller", controller_token}, {"host", host_token}}.dump(), 10s));
    session_id_ = reply.at("sessionId").get<std::string>();
    host_relay_ = signaling::RelayCredentials{
        "wss://127.0.0.1:" + std::to_string(server_->port()) + "/api/connections/tunnel", host_token, session_id_,
        "host"};
  }

  // The host worker on the relay, once it has reported readiness.
  platform::OwnedFd start_host() {
    HostRequest request;
    request.relay = host_relay_;
    request.tls_directory = host_dir_ / "tls";
    request.bind = "127.0.0.1:0";
    request.password = kAccessKey;
    auto in = spawn_host_worker(request, host_events_.sender, WorkerSpawnOptions{.program = LOOMVIEW_BINARY});
    const Action ready = next_action(host_events_.receiver);
    EXPECT_EQ(ready.action, "host_status");
    EXPECT_EQ(ready.comment.rfind("Hosting on 127.0.0.1:", 0), 0u) << ready.comment;
    return in;
  }

  platform::OwnedFd start_session() {
    signaling::ConnectionStatus status;
    status.session_id = session_id_;
    status.state = "CONNECTION_ACCEPTED";
    status.relay = true;
    status.certificate = certificate_;
    status.access_key = kAccessKey;
    status.destination_platform = "linux";
    return start_session(std::move(status));
  }

  platform::OwnedFd start_session(signaling::ConnectionStatus status) {
    return spawn_session_worker(controller_dir_, kRemoteId, status, "Ann", "ann@example.test",
                                session_events_.sender, WorkerSpawnOptions{.program = LOOMVIEW_BINARY});
  }

  // The viewer window's id; empty when none appears.
  std::string viewer_window() const {
    for (int i = 0; i < 300; ++i) {
      const std::string id = viewer_windows();
      if (!id.empty()) return id.substr(0, id.find('\n'));
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  void close_window(const std::string& id) const {
    ASSERT_TRUE(loomview::testing::request_window_close(*display_, std::stoul(id)));
  }

  // The session worker's outcome from its finished action.
  Outcome finished() {
    const Action a = next_action(session_events_.receiver);
    EXPECT_EQ(a.action, "finished") << a.comment;
    EXPECT_EQ(a.session_id, session_id_);
    return a.action == "finished" ? deserialize_worker_outcome(a.comment) : Outcome{};
  }

  // The connection events the session worker posted, "event reason" each.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      if (r.target.rfind("/api/connections/event", 0) != 0) continue;
      const auto body = nlohmann::json::parse(r.body);
      out.push_back(body.at("event").get<std::string>() + " " + body.at("reason").get<std::string>());
    }
    return out;
  }

  // Waits until the list of events has the given size (the last is posted just before the outcome).
  std::vector<std::string> events_when(std::size_t count) const {
    for (int i = 0; i < 100 && events().size() < count; ++i) std::this_thread::sleep_for(50ms);
    return events();
  }

  void expect_host_stops(const std::string& how) {
    const Action a = next_action(host_events_.receiver);
    EXPECT_EQ(a.action + " " + a.comment, "host_stopped " + how);
  }

  std::vector<store::History> history() const {
    return store::list_all_history(store::new_local_store(controller_dir_));
  }

  TempDir dir_;
  loomview::testing::PrivateXServer x_;
  std::optional<std::string> display_;
  std::optional<ScopedEnv> display_env_, cert_env_, origin_env_;
  loomview::testing::TestCa ca_;
  std::unique_ptr<SignalingDouble> server_;
  std::filesystem::path controller_dir_, host_dir_;
  std::string session_id_, certificate_;
  signaling::RelayCredentials host_relay_;
  Channel<Action> host_events_ = make_action_queue();
  Channel<Action> session_events_ = make_action_queue();
};

TEST_F(WorkersMeet, ClosingTheViewerEndsTheSessionAsClosed) {
  auto host = start_host();
  auto session = start_session();
  const std::string window = viewer_window();
  if (window.empty()) {
    session.reset();
    const Outcome outcome = finished();
    FAIL() << "no viewer window titled " << kTitle << "; the session ended with " << outcome.error.value_or("no error");
  }
  // The route the session took is logged and named in the viewer's menu.
  std::ifstream log(controller_dir_ / "logs" / "client.log");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("session " + session_id_ + ": selected AWS relay"), std::string::npos) << logged;

  close_window(window);
  const Outcome outcome = finished();
  EXPECT_EQ(outcome.error, std::nullopt);
  ASSERT_TRUE(outcome.history);
  EXPECT_EQ(outcome.history->status, store::Status::completed);
  EXPECT_EQ(outcome.history->disconnect_reason, "session_closed");
  EXPECT_EQ(outcome.history->account_name, "Ann");
  EXPECT_EQ(events_when(2), (std::vector<std::string>{"established ", "disconnected User disconnected"}));
  // The host's first session saved its device under the display form of the ID.
  const auto devices = store::list_saved_devices(store::new_local_store(controller_dir_), "");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].display_name, "Device 123-456-789");

  host.reset();
  expect_host_stops("completed");
}

// The launcher's Disconnect (one byte) ends the session as the viewer's own Disconnect does; a
// launcher that closes the pipe (or goes away) interrupts it.
TEST_F(WorkersMeet, ADisconnectByteCompletesTheSessionAndClosingThePipeInterruptsIt) {
  struct Case {
    bool byte;
    std::optional<std::string> error;
    store::Status status;
    std::string reason;
  } cases[] = {{true, std::nullopt, store::Status::completed, "session_closed"},
               {false, "Launcher closed; remote session stopped", store::Status::interrupted, "session_interrupted"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.byte ? "byte" : "closed pipe");
    new_relay_session();
    server_->clear_requests();
    auto host = start_host();
    auto session = start_session();
    const std::string window = viewer_window();
    if (window.empty()) {
      session.reset();
      FAIL() << "no viewer window; the session ended with " << finished().error.value_or("no error");
    }
    // Established once the row is written: then the stop must finalize it.
    for (int i = 0; i < 200 && events().empty(); ++i) std::this_thread::sleep_for(50ms);
    if (k.byte) {
      ASSERT_TRUE(platform::write_byte_without_waiting(session.get(), 'd'));
    } else {
      session.reset();
    }
    const Outcome outcome = finished();
    EXPECT_EQ(outcome.error, k.error);
    ASSERT_TRUE(outcome.history);
    EXPECT_EQ(outcome.history->status, k.status);
    EXPECT_EQ(outcome.history->disconnect_reason, k.reason);
    EXPECT_EQ(events_when(2), (std::vector<std::string>{"established ", "disconnected User disconnected"}));
    EXPECT_TRUE(viewer_windows().empty());
    session.reset();
    host.reset();
    expect_host_stops("completed");
    // The next viewer's title is the default one again.
    store::remove_device(store::new_local_store(controller_dir_), store::parse_device_id(kRemoteId));
  }
}

// Without relay credentials the worker connects to the request's endpoint itself: a plain
// command-line host admits it and its pictures reach the viewer; the direct offer is not used and
// no route is logged.
TEST_F(WorkersMeet, WithoutARelayTheSessionGoesStraightToTheEndpoint) {
  loomview::testing::HostChild host(LOOMVIEW_BINARY, false, kAccessKey);
  ASSERT_TRUE(host.ready()) << host.problem;
  signaling::ConnectionStatus status;
  status.session_id = session_id_;
  status.state = "CONNECTION_ACCEPTED";
  status.relay = false;
  status.endpoint = host.address;
  status.access_key = kAccessKey;
  status.destination_platform = "linux";
  // An offer nobody answers: were it used, the session would fail on the missing certificate.
  status.direct = signaling::DirectOffer{{"127.0.0.1:1"}, std::string(64, 'a')};
  auto session = start_session(std::move(status));
  // The window opens with the first picture.
  ASSERT_FALSE(viewer_window().empty()) << host.child->out();
  for (int i = 0; i < 200 && events().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(platform::write_byte_without_waiting(session.get(), 'd'));
  const Outcome outcome = finished();
  EXPECT_EQ(outcome.error, std::nullopt);
  ASSERT_TRUE(outcome.history);
  EXPECT_EQ(outcome.history->status, store::Status::completed);
  EXPECT_EQ(outcome.history->disconnect_reason, "session_closed");
  EXPECT_EQ(events_when(2), (std::vector<std::string>{"established ", "disconnected User disconnected"}));
  std::ifstream log(controller_dir_ / "logs" / "client.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find(": selected "), std::string::npos) << logged;
  EXPECT_TRUE(host.child->wait_for_output("concluded")) << host.child->out();
}

// The request line a launcher on a plain signaling server writes, given by hand: no relay, no
// direct offer, no signaling session. The worker signs in to the host, shows its picture, and a
// byte ends the session completed.
TEST_F(WorkersMeet, APlainRequestLineSignsInAndShowsThePicture) {
  loomview::testing::HostChild host(LOOMVIEW_BINARY, false, "k1");
  ASSERT_TRUE(host.ready()) << host.problem;
  ScopedEnv label(std::string(kViewerLabelEnv), kTitle);
  loomview::testing::ChildProcess worker({LOOMVIEW_BINARY, "session-worker"}, true);
  worker.write_stdin(R"({"direct":null,"relay":null,"certificate":"","secure":false,"root":")" +
                     controller_dir_.string() + R"(","id":"123456789","endpoint":")" + host.address +
                     R"(","password":"k1","session_id":"","account_name":"A","account_email":"a@b.c"})" "\n");
  ASSERT_FALSE(viewer_window().empty()) << host.child->out();
  worker.write_stdin("d");
  const auto ended = worker.wait();
  EXPECT_EQ(ended.status, 0);
  const Outcome outcome = deserialize_worker_outcome(ended.out);
  EXPECT_EQ(outcome.error, std::nullopt);
  ASSERT_TRUE(outcome.history);
  EXPECT_EQ(outcome.history->status, store::Status::completed);
  EXPECT_EQ(outcome.history->account_name, "A");
}

// Stopped while the relay delays its upgrade: the launcher's closed pipe is "Launcher closed
// during route selection"; the user's Disconnect (a byte) ends it without an error. No row either way.
TEST_F(WorkersMeet, AStopDuringADelayedUpgradeEndsSelection) {
  auto silence = loomview::testing::parse_fault_option("silence");
  silence.path = "/api/connections/tunnel";
  server_->add_fault(silence);
  const std::pair<bool, std::optional<std::string>> cases[] = {{false, "Launcher closed during route selection"},
                                                                {true, std::nullopt}};
  for (const auto& [byte, error] : cases) {
    SCOPED_TRACE(byte ? "byte" : "closed pipe");
    new_relay_session();
    server_->clear_requests();
    auto session = start_session();
    for (int i = 0; i < 400; ++i) {
      bool seen = false;
      for (const auto& r : server_->requests()) seen = seen || r.target.rfind("/api/connections/tunnel", 0) == 0;
      if (seen) break;
      std::this_thread::sleep_for(25ms);
    }
    if (byte) {
      ASSERT_TRUE(platform::write_byte_without_waiting(session.get(), 'd'));
    } else {
      session.reset();
    }
    const Outcome outcome = finished();
    EXPECT_EQ(outcome.error, error);
    EXPECT_EQ(outcome.history, std::nullopt);
    EXPECT_EQ(events_when(1), (std::vector<std::string>{"failed Session failed"}));
    EXPECT_TRUE(history().empty());
  }
}

TEST_F(WorkersMeet, AKilledWorkerIsReportedAndReaped) {
  {
    auto host = start_host();
    auto session = start_session();
    ASSERT_FALSE(viewer_window().empty());
    const auto pids = workers_of_role("session-worker");
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    const Action a = next_action(session_events_.receiver);
    EXPECT_EQ(a.action + " " + a.comment, "failed Connection failed. Please try again.");
    EXPECT_TRUE(reaped(pids[0])) << "the watcher reaps it";
    // The host's session lost its peer; however it ends, the watcher reports it.
    host.reset();
    EXPECT_EQ(next_action(host_events_.receiver).action, "host_stopped");
  }
  {
    new_relay_session();
    auto host = start_host();
    const auto pids = workers_of_role("host-worker");
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    expect_host_stops("failed");
    EXPECT_TRUE(reaped(pids[0]));
  }
}

}  // namespace
}  // namespace loomview::launcher
