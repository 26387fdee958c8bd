// The server in this process, over a launcher handle whose queue the test reads in place of the
// worker thread, so what /action hands on and what it leaves alone can be seen. The guard table
// against the server as its own process, with the real back end, is ui_guard.

#include "web_ui/ui_server.h"

#include "tests/support/raw_http.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace loomview::web_ui {
namespace {

using loomview::testing::connect_loopback;
using loomview::testing::http_exchange;
using loomview::testing::HttpReply;
using loomview::testing::parse_http_reply;
using loomview::testing::read_to_end;
using loomview::testing::send_all;

void expect_five_headers(const HttpReply& r, bool present) {
  for (const char* name : {"cache-control", "referrer-policy", "x-frame-options", "x-content-type-options",
                           "content-security-policy"}) {
    EXPECT_EQ(r.headers.count(name) == 1, present) << name << " on " << r.status;
  }
}

// One answer on a connection that stays open: the head, then as many body bytes as it announces.
HttpReply read_reply(int fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpReply head = parse_http_reply(got);
      const auto length = head.headers.count("content-length") ? std::stoul(head.headers["content-length"]) : 0;
      if (got.size() >= end + 4 + length) return head;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return parse_http_reply(got);
    got.append(buf, static_cast<std::size_t>(n));
  }
}

class UiServerTest : public ::testing::Test {
 protected:
  void start(UiServerOptions options = {}) {
    auto native = make_channel<NativeRequest>(kNativeRequestCapacity);
    native_rx_ = std::move(native.receiver);
    auto queue = launcher::make_action_queue();
    queue_ = std::move(queue.receiver);
    launcher_ = launcher::LauncherHandle{queue.sender, std::make_shared<launcher::SharedState>()};
    handle_ = run_browser_ui_server(io_.get_executor(), launcher_, native.sender, options);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    token_ = handle_.open_url.substr(handle_.open_url.find("/#") + 2);
    host_ = "127.0.0.1:" + std::to_string(handle_.port);
  }
  void TearDown() override {
    work_.reset();
    stop_ui_server(handle_);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  void sign_in() {
    std::lock_guard lock(launcher_.shared->mutex);
    launcher_.shared->state.authenticated = true;
  }
  launcher::LauncherState state() { return launcher::snapshot_launcher_state(launcher_); }
  std::vector<launcher::Action> drain_queue() {
    std::vector<launcher::Action> out;
    while (auto a = queue_.try_receive()) out.push_back(std::move(*a));
    return out;
  }
  std::string bearer() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer() + "Connection: close\r\n\r\n";
  }
  std::string post(std::string_view body, std::string_view type = "application/json") {
    return "POST /action HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ + "\r\n" + bearer() +
           "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  HttpReply send(const std::string& request) { return http_exchange(handle_.port, request); }

  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  launcher::LauncherHandle launcher_;
  Receiver<launcher::Action> queue_;
  Receiver<NativeRequest> native_rx_;
  UiServerHandle handle_;
  std::string token_;
  std::string host_;
};

TEST_F(UiServerTest, StateIsTheRedactedSnapshotOfTheHandle) {
  start();
  {
    std::lock_guard lock(launcher_.shared->mutex);
    auto& s = launcher_.shared->state;
    s.api_address = "http://127.0.0.1:1";
    s.identity = "123-456-789";
    s.last_account_email = "ann@example.test";
    s.revision = 7;
  }
  HttpReply r = send(get("/state"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  for (const char* part : {"\"apiAddress\":\"\"", "\"identity\":\"\"", "\"revision\":7",
                           "\"lastAccountEmail\":\"ann@example.test\""}) {
    EXPECT_NE(r.body.find(part), std::string::npos) << part << " in " << r.body;
  }
  sign_in();
  r = send(get("/state"));
  EXPECT_NE(r.body.find("\"identity\":\"123-456-789\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"apiAddress\":\"\""), std::string::npos) << r.body;
  EXPECT_TRUE(browser_page_active(*handle_.last_poll));
}

TEST_F(UiServerTest, ActionsReachTheQueueWholeAndRefusalsLeaveItAlone) {
  start();
  const std::uint64_t revision = state().revision;
  struct Case {
    std::string request;
    int status;
  };
  const Case refused[] = {
      {post(R"({"action":"refresh"})", "text/plain"), 415},
      {post(R"({"action":"refresh"} x)"), 400},
      {post(R"({"action":"refresh","action":"refresh"})"), 422},
      {post(R"({"action":"connect","id":"123456789"})"), 403},
      {post(R"({"action":"recording_folder","notes":"/tmp"})"), 403},
      {post(R"({"action":"view_recordings"})"), 403},
  };
  for (const auto& c : refused) EXPECT_EQ(send(c.request).status, c.status) << c.request;
  EXPECT_TRUE(drain_queue().empty());
  EXPECT_FALSE(native_rx_.try_receive());
  EXPECT_EQ(state().revision, revision);

  HttpReply ok = send(post(R"({"action":"request_otp","name":"Ann","id":"ann@example.test","extra":[1]})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}");
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  auto queued = drain_queue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].action, "request_otp");
  EXPECT_EQ(queued[0].name, "Ann");
  EXPECT_EQ(queued[0].id, "ann@example.test");

  sign_in();
  EXPECT_EQ(send(post(R"({"action":"access_config","id":"ask","fps":12,"port":7000,"allow_input":null})")).status, 200);
  queued = drain_queue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].fps, 12);
  EXPECT_EQ(queued[0].port, 7000);
  EXPECT_FALSE(queued[0].allow_input.has_value());

  // The pickers go to the main thread, one at a time, never to the queue.
  EXPECT_EQ(send(post(R"({"action":"view_recordings"})")).body, "{\"ok\":true}");
  EXPECT_EQ(send(post(R"({"action":"choose_recording_folder"})")).status, 409);
  EXPECT_EQ(native_rx_.try_receive(), NativeRequest::view_recordings);
  EXPECT_EQ(send(post(R"({"action":"choose_recording_folder"})")).status, 200);
  EXPECT_EQ(native_rx_.try_receive(), NativeRequest::choose_recording_folder);
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(UiServerTest, AFullQueueStillAnswersOkAndSaysBusy) {
  start();
  sign_in();
  for (std::size_t i = 0; i < launcher::kActionQueueCapacity; ++i) {
    launcher::Action a = launcher::internal_action("refresh");
    ASSERT_EQ(launcher::try_send_launcher_event(launcher_.sender, a), TrySend::sent);
  }
  const std::uint64_t revision = state().revision;
  HttpReply r = send(post(R"({"action":"connect","id":"123456789"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_EQ(state().status, launcher::kLauncherBusy);
  EXPECT_EQ(state().revision, revision);
  const auto queued = drain_queue();
  EXPECT_EQ(queued.size(), launcher::kActionQueueCapacity);
  for (const auto& a : queued) EXPECT_EQ(a.action, "refresh");
}

TEST_F(UiServerTest, KeepAliveAndStop) {
  start();
  int fd = connect_loopback(handle_.port);
  std::string req = "GET /state HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer() + "\r\n";
  send_all(fd, req + req);
  std::string got;
  char buf[8192];
  while (got.find("HTTP/1.1 200", got.find("HTTP/1.1 200") + 1) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  auto closing = handle_.closing;
  stop_ui_server(handle_);
  EXPECT_TRUE(closing->load());
  send_all(fd, req);
  HttpReply after = parse_http_reply(read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(after.status, 503);
  expect_five_headers(after, false);
}

// The limits with short deadlines; ui_guard meets the real ones.
TEST_F(UiServerTest, WithheldBodiesHoldPermitsUntilTheDeadline) {
  UiServerOptions options;
  options.route_deadline = std::chrono::milliseconds(1500);
  start(options);
  std::string head = "POST /action HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ + "\r\n" + bearer() +
                     "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{";
  // One more than there are permits: the one read last is refused at once, the rest hold theirs
  // until the deadline.
  std::vector<int> held;
  for (std::size_t i = 0; i <= kRequestPermits; ++i) {
    held.push_back(connect_loopback(handle_.port));
    send_all(held.back(), head);
  }
  std::size_t timed_out = 0;
  int refused = 0;
  for (int fd : held) {
    HttpReply r = parse_http_reply(read_to_end(fd));
    ::close(fd);
    timed_out += r.status == 408;
    refused += r.status == 429;
    expect_five_headers(r, r.status != 429);
  }
  EXPECT_EQ(timed_out, kRequestPermits);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(drain_queue().empty());
}

TEST_F(UiServerTest, StalledHeadsAndTooManyConnections) {
  UiServerOptions options;
  options.head_deadline = std::chrono::milliseconds(500);
  options.max_connections = 3;
  start(options);
  int slow = connect_loopback(handle_.port);
  send_all(slow, "G");
  HttpReply r = parse_http_reply(read_to_end(slow));
  ::close(slow);
  EXPECT_EQ(r.status, 408);
  int idle = connect_loopback(handle_.port);
  EXPECT_EQ(read_to_end(idle), "");  // silent close
  ::close(idle);
}

// With every place taken, a new connection takes the place of the oldest one still waiting for a
// whole head; one that has shown the token, or whose request is being answered, keeps its place.
TEST_F(UiServerTest, ANewConnectionTakesThePlaceOfTheOldestWithoutAHead) {
  UiServerOptions options;
  options.max_connections = 3;
  start(options);
  // A page's poll connection, kept alive after an answer to its token.
  int poller = connect_loopback(handle_.port);
  const std::string poll = "GET /state HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer() + "\r\n";
  send_all(poller, poll);
  EXPECT_EQ(read_reply(poller).status, 200);
  std::vector<int> begun;
  for (int i = 0; i < 2; ++i) {
    begun.push_back(connect_loopback(handle_.port));
    send_all(begun.back(), "GET /");  // begun, so each is counted and waits for the rest
  }
  int newcomer = connect_loopback(handle_.port);
  send_all(newcomer, get("/"));
  EXPECT_EQ(parse_http_reply(read_to_end(newcomer)).status, 200);
  ::close(newcomer);
  EXPECT_EQ(read_to_end(begun[0]), "");  // shed, silently
  // The poller is never shed: once only it and a connection busy with its request are left to
  // take the place of, a newcomer is refused.
  for (int fd : begun) ::close(fd);
  begun.clear();
  const std::string withheld = "POST /action HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ + "\r\n" +
                               bearer() + "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{";
  std::vector<int> busy(2, -1);
  // The two busy ones may still be waiting for their heads to be read, and so be shed, until the
  // server has read them: the shed ones are replaced until a newcomer finds none to shed. A
  // replacement is given a moment before the next newcomer, or a slow server could be handed the
  // two back to back every time and shed the fresh one again and again.
  auto refill = [&] {
    bool replaced = false;
    for (int& fd : busy) {
      char byte = 0;
      if (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) != 0) continue;  // still open (EAGAIN)
      if (fd >= 0) ::close(fd);
      fd = connect_loopback(handle_.port);
      send_all(fd, withheld);
      replaced = true;
    }
    if (replaced) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  std::string refused = "x";
  // Until the refusal comes; the deadline only stops a hung test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refused.empty() && std::chrono::steady_clock::now() < give_up) {
    refill();
    int extra = connect_loopback(handle_.port);
    send_all(extra, get("/"));
    refused = read_to_end(extra);
    ::close(extra);
  }
  EXPECT_EQ(refused, "");
  send_all(poller, poll);
  EXPECT_EQ(read_reply(poller).status, 200);
  ::close(poller);
  for (int fd : busy) ::close(fd);
}

TEST(UiServerBind, OnlyLoopbackV4AndFreshSecretsEachStart) {
  boost::asio::io_context io;
  auto native = make_channel<NativeRequest>(1);
  auto queue = launcher::make_action_queue();
  launcher::LauncherHandle backend{queue.sender, std::make_shared<launcher::SharedState>()};
  UiServerHandle h = run_browser_ui_server(io.get_executor(), backend, native.sender);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(h.port);
  addr.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  UiServerHandle second = run_browser_ui_server(io.get_executor(), backend, native.sender);
  EXPECT_NE(second.port, h.port);
  EXPECT_NE(second.open_url.substr(second.open_url.find("/#")), h.open_url.substr(h.open_url.find("/#")));
  stop_ui_server(h);
  stop_ui_server(second);
}

}  // namespace
}  // namespace loomview::web_ui
