#include "web_ui/ui_server.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cctype>
#include <mutex>
#include <thread>
#include <vector>

namespace loomview::web_ui {
namespace {

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the server closes.
std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string lower_head;  // names are case-insensitive on the wire
  bool has(std::string_view line) const { return lower_head.find(lowered(line) + "\r\n") != std::string::npos; }
  static std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  }
};

Reply parse_reply(const std::string& raw) {
  Reply r;
  std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end + 2);
  r.lower_head = Reply::lowered(r.head);
  r.body = raw.substr(end + 4);
  return r;
}

Reply round_trip(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  Reply r = parse_reply(read_all(fd));
  ::close(fd);
  return r;
}

class UiServerTest : public ::testing::Test {
 protected:
  void start(UiServerOptions options = {}) {
    auto channel = make_channel<NativeRequest>(kNativeRequestCapacity);
    native_rx_ = std::move(channel.receiver);
    UiBackend backend;
    backend.snapshot = [this] {
      std::lock_guard lock(mutex_);
      return state_;
    };
    backend.authenticated = [this] {
      std::lock_guard lock(mutex_);
      return state_.authenticated;
    };
    backend.submit = [this](launcher::Action a) {
      std::lock_guard lock(mutex_);
      submitted_.push_back(a.action);
    };
    handle_ = run_browser_ui_server(io_.get_executor(), backend, channel.sender, options);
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
    std::lock_guard lock(mutex_);
    state_.authenticated = true;
  }
  std::string get(std::string_view target, std::string_view extra = "") {
    return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + std::string(extra) +
           "Connection: close\r\n\r\n";
  }
  std::string bearer() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  std::string post(std::string_view body, std::string_view type = "application/json") {
    return "POST /action HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ + "\r\n" + bearer() +
           "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  UiServerHandle handle_;
  Receiver<NativeRequest> native_rx_;
  std::mutex mutex_;
  launcher::LauncherState state_;
  std::vector<std::string> submitted_;
  std::string token_;
  std::string host_;
};

void expect_five_headers(const Reply& r, bool present) {
  for (const char* name : {"cache-control", "referrer-policy", "x-frame-options", "x-content-type-options",
                           "content-security-policy"}) {
    EXPECT_EQ(r.lower_head.find(std::string("\r\n") + name + ":") != std::string::npos, present)
        << name << "\n" << r.head;
  }
}

TEST_F(UiServerTest, GuardAndRoutes) {
  start();
  EXPECT_EQ(token_.size(), 64u);
  struct Case {
    std::string request;
    int status;
    bool headers;
  };
  const std::string p = std::to_string(handle_.port);
  const Case cases[] = {
      {get("/"), 200, true},
      {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", 403, false},
      {"GET / HTTP/1.1\r\nHost: rebind.example:" + p + "\r\nConnection: close\r\n\r\n", 403, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 403, false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\x7f\r\nConnection: close\r\n\r\n", 403, false},
      {get("/", "Origin: null\r\n"), 403, false},
      {get("/", "Origin: http://localhost:" + p + "\r\n"), 403, false},
      {get("/state"), 401, false},
      {get("/state", "Authorization: bearer " + token_ + "\r\n"), 401, false},
      {get("/state", "Authorization: Bearer " + token_.substr(1) + "\r\n"), 401, false},
      {get("/state?x"), 401, false},
      {get("/state", bearer()), 200, true},
      {get("/state/"), 404, true},
      {get("/%73tate"), 404, true},
      {"DELETE /state HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer() + "Connection: close\r\n\r\n", 405, true},
      {get("/favicon.ico"), 200, true},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\nConnection: close\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x') + "\r\n\r\n", 431, false},
  };
  for (const auto& c : cases) {
    Reply r = round_trip(handle_.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 120);
    expect_five_headers(r, c.headers);
    if (!c.headers) {
      EXPECT_TRUE(r.has("Content-Length: 0")) << r.head;
      EXPECT_TRUE(r.has("Connection: close")) << r.head;
      EXPECT_EQ(r.body, "");
    }
  }
  Reply page = round_trip(handle_.port, get("/"));
  std::size_t at = page.head.find("script-src 'nonce-");
  ASSERT_NE(at, std::string::npos);
  std::string nonce = page.head.substr(at + 18, 64);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonce, token_);
  EXPECT_NE(page.body.find("<script nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_TRUE(page.has("Content-Type: text/html; charset=utf-8"));
  Reply state = round_trip(handle_.port, get("/state", bearer()));
  EXPECT_TRUE(state.has("Content-Type: application/json"));
  EXPECT_NE(state.body.find("\"apiAddress\":\"\""), std::string::npos) << state.body;
}

TEST_F(UiServerTest, ActionBodiesAndGates) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string body_start;
  };
  std::string chunked = "POST /action HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ + "\r\n" + bearer() +
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 7; ++i) chunked += "2710\r\n" + std::string(10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"POST /action HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer() + "Content-Length: 2\r\n\r\n{}", 403, ""},
      {post(std::string(65537, ' ')), 413, "Failed to buffer the request body"},
      {chunked, 413, "Failed to buffer the request body"},
      {"POST /action HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ + "\r\n" + bearer() +
           "Content-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n",
       413, "Failed to buffer the request body"},
      {post(R"({"action":"refresh"})", "text/plain"), 415, "Expected request with `Content-Type: application/json`"},
      {post(R"({"action":"refresh"} garbage)"), 400, "Failed to parse the request body as JSON"},
      {post(R"({"action":"refresh","action":"refresh"})"), 422, "Failed to deserialize the JSON body"},
      {post(R"({"action":"access_config","fps":256})"), 422, "Failed to deserialize the JSON body"},
      {post(R"({"action":"connect","id":"123456789"})"), 403, ""},
      {post(R"({"action":"recording_folder"})"), 403, ""},
      {post(R"({"action":"view_recordings"})"), 403, ""},
      {post(R"({"action":"request_otp","id":"a@b.test"})"), 200, "{\"ok\":true}"},
  };
  for (const auto& c : cases) {
    Reply r = round_trip(handle_.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 160);
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << r.body;
    EXPECT_EQ(r.body.find("garbage"), std::string::npos);
  }
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(submitted_, std::vector<std::string>{"request_otp"});
  }
  sign_in();
  EXPECT_EQ(round_trip(handle_.port, post(R"({"action":"view_recordings"})")).body, "{\"ok\":true}");
  EXPECT_EQ(round_trip(handle_.port, post(R"({"action":"view_recordings"})")).status, 409);
  EXPECT_EQ(native_rx_.try_receive(), NativeRequest::view_recordings);
  EXPECT_EQ(round_trip(handle_.port, post(R"({"action":"choose_recording_folder"})")).status, 200);
  EXPECT_EQ(round_trip(handle_.port, post(R"({"action":"connect","id":"123456789"})")).status, 200);
}

TEST_F(UiServerTest, KeepAliveAndStop) {
  start();
  int fd = connect_to(handle_.port);
  std::string req = "GET /state HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer() + "\r\n";
  send_all(fd, req + req);
  std::string got;
  char buf[8192];
  while (got.find("HTTP/1.1 200", got.find("HTTP/1.1 200") + 1) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(browser_page_active(*handle_.last_poll));
  auto closing = handle_.closing;
  stop_ui_server(handle_);
  EXPECT_TRUE(closing->load());
  send_all(fd, req);
  Reply after = parse_reply(read_all(fd));
  ::close(fd);
  EXPECT_EQ(after.status, 503);
  expect_five_headers(after, false);
}

TEST_F(UiServerTest, WithheldBodiesHoldPermitsUntilTheDeadline) {
  UiServerOptions options;
  options.route_deadline = std::chrono::milliseconds(1500);
  start(options);
  std::string head = "POST /action HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ + "\r\n" + bearer() +
                     "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{";
  std::vector<int> held;
  for (std::size_t i = 0; i < kRequestPermits; ++i) {
    held.push_back(connect_to(handle_.port));
    send_all(held.back(), head);
  }
  // The 33rd waits for nothing: once the others hold every permit it is refused at once.
  int refused = 0;
  for (int attempt = 0; attempt < 200 && refused == 0; ++attempt) {
    Reply r = round_trip(handle_.port, post(R"({"action":"request_otp"})"));
    if (r.status == 429) {
      ++refused;
      expect_five_headers(r, false);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(refused, 1);
  for (int fd : held) {
    Reply r = parse_reply(read_all(fd));
    ::close(fd);
    EXPECT_EQ(r.status, 408);
    expect_five_headers(r, true);
  }
}

TEST_F(UiServerTest, StalledHeadsAndTooManyConnections) {
  UiServerOptions options;
  options.head_deadline = std::chrono::milliseconds(500);
  options.max_connections = 3;
  start(options);
  int slow = connect_to(handle_.port);
  send_all(slow, "G");
  Reply r = parse_reply(read_all(slow));
  ::close(slow);
  EXPECT_EQ(r.status, 408);
  int idle = connect_to(handle_.port);
  EXPECT_EQ(read_all(idle), "");  // silent close
  ::close(idle);

}

TEST_F(UiServerTest, ConnectionsBeyondTheLimitAreClosed) {
  UiServerOptions options;
  options.max_connections = 3;
  start(options);
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(connect_to(handle_.port));
    send_all(open.back(), "GET /");  // begun, so each is counted and waits for the rest
  }
  int extra = connect_to(handle_.port);
  send_all(extra, get("/"));
  EXPECT_EQ(read_all(extra), "");
  ::close(extra);
  for (int fd : open) ::close(fd);
}

TEST(UiServerBind, OnlyLoopbackV4) {
  boost::asio::io_context io;
  auto channel = make_channel<NativeRequest>(1);
  UiServerHandle h = run_browser_ui_server(io.get_executor(), UiBackend{}, channel.sender);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(h.port);
  addr.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  UiServerHandle second = run_browser_ui_server(io.get_executor(), UiBackend{}, channel.sender);
  EXPECT_NE(second.open_url, h.open_url);
  stop_ui_server(h);
  stop_ui_server(second);
}

// The server as its own process, as outside clients meet it.
TEST(UiGuard, ChildServesBehindTheGuardAndEndsOnSigterm) {
  for (bool signed_in : {false, true}) {
    std::vector<std::string> argv = {UI_SERVER_CHILD_BINARY, "/tmp"};
    if (signed_in) argv.emplace_back("--signed-in");
    testing::ChildProcess child(argv);
    auto url = child.read_line();
    ASSERT_TRUE(url);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
    const std::size_t hash = url->find("/#");
    const std::string host = url->substr(7, hash - 7);
    const auto port = static_cast<std::uint16_t>(std::stoi(url->substr(prefix.size(), hash - prefix.size())));
    const std::string token = url->substr(hash + 2);
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    auto get = [&](const std::string& target, const std::string& extra) {
      return round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
    };
    EXPECT_EQ(get("/state", "").status, 401);
    Reply state = get("/state", auth);
    EXPECT_EQ(state.status, 200);
    EXPECT_NE(state.body.find(signed_in ? "\"authenticated\":true" : "\"authenticated\":false"), std::string::npos);
    EXPECT_EQ(get("/%73tate", "").status, 404);
    const std::string body = R"({"action":"view_recordings"})";
    const std::string post = "POST /action HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\n" + auth +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    if (!signed_in) {
      EXPECT_EQ(round_trip(port, post).status, 403);
    } else {
      EXPECT_EQ(round_trip(port, post).body, "{\"ok\":true}");
      EXPECT_EQ(child.read_line(), "native view_recordings");
    }
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait().status, 0);
  }
}

}  // namespace
}  // namespace loomview::web_ui
