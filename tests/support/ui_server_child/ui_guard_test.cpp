// The UI server as outside clients meet it: ui_server_child with the real launcher back end on a
// fresh data directory whose signaling server is the double, driven over raw loopback sockets
// with the real limits (5 s deadlines, 32 permits, 64 connections).

#include "signaling/client_test_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>

#include <future>
#include <thread>

namespace loomview::web_ui {
namespace {

using loomview::testing::connect_loopback;
using loomview::testing::http_exchange;
using loomview::testing::HttpReply;
using loomview::testing::parse_http_reply;
using loomview::testing::read_to_end;
using loomview::testing::send_all;

// One answer off a keep-alive connection (bodies carry a Content-Length).
HttpReply read_one(int fd, std::string& pending) {
  char buf[16384];
  while (true) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpReply head = parse_http_reply(pending.substr(0, end + 4));
      const std::size_t length = std::stoul(head.headers["content-length"]);
      if (pending.size() >= end + 4 + length) {
        HttpReply r = parse_http_reply(pending.substr(0, end + 4 + length));
        pending.erase(0, end + 4 + length);
        return r;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

const char* const kFiveHeaders[] = {"cache-control", "referrer-policy", "x-frame-options", "x-content-type-options",
                                    "content-security-policy"};

std::string header(const HttpReply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// A bare refusal has none of the five headers, an empty body and closes; every other answer has
// all five.
void expect_form(const HttpReply& r, bool bare, const std::string& what) {
  for (const char* name : kFiveHeaders) EXPECT_EQ(r.headers.count(name) == 0, bare) << name << " on " << what;
  if (bare) {
    EXPECT_EQ(r.headers.count("content-type"), 0u) << what;
    EXPECT_EQ(header(r, "content-length"), "0") << what;
    EXPECT_EQ(header(r, "connection"), "close") << what;
    EXPECT_EQ(r.body, "") << what;
  }
}

std::string nonce_of(const HttpReply& page) {
  const std::string& csp = page.headers.at("content-security-policy");
  const std::size_t at = csp.find("'nonce-");
  return at == std::string::npos ? "" : csp.substr(at + 7, 64);
}

// The child's page address, read apart.
struct Server {
  explicit Server(const std::filesystem::path& data) : child({UI_SERVER_CHILD_BINARY, data.string()}) {
    const auto url = child.read_line();
    if (!url || url->rfind("http://127.0.0.1:", 0) != 0) throw std::runtime_error("no page address");
    const std::size_t hash = url->find("/#");
    host = url->substr(7, hash - 7);
    port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
    token = url->substr(hash + 2);
  }
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }
  std::string get(const std::string& target, const std::string& extra = "", bool close = true) const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + (close ? "Connection: close\r\n" : "") +
           "\r\n";
  }
  std::string post(const std::string& body, const std::string& type = "application/json", bool close = true) const {
    return "POST /action HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\n" + bearer() +
           "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n" + body;
  }
  HttpReply send(const std::string& request) const { return http_exchange(port, request); }
  nlohmann::json state() const { return nlohmann::json::parse(send(get("/state", bearer())).body); }
  // The first state document for which done holds, polled as the page polls.
  template <typename Done>
  nlohmann::json state_when(Done done) const {
    for (int i = 0; i < 240; ++i) {
      nlohmann::json s = state();
      if (done(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return nlohmann::json();
  }

  testing::ChildProcess child;
  std::string host;
  std::uint16_t port = 0;
  std::string token;
};

TEST(UiGuard, TheServerAsItsOwnProcess) {
  signaling::ClientFixture f;
  // The client of the launcher's own machine, as the child opens it.
  signaling::SignalingClient client = signaling::open_signaling_client(f.data());
  signaling::set_signaling_address(client, f.server().origin());
  std::optional<Server> first(std::in_place, f.data());
  const Server& s = *first;
  const std::string p = std::to_string(s.port);
  ASSERT_EQ(s.token.size(), 64u);
  EXPECT_EQ(s.token.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string chunked = "POST /action HTTP/1.1\r\nHost: " + s.host + "\r\nOrigin: http://" + s.host + "\r\n" +
                        s.bearer() + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 7; ++i) chunked += "2710\r\n" + std::string(10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Row {
    std::string request;
    int status;
    bool bare;
    std::string body_start = "";
  };
  const std::string tokened = s.bearer();
  const Row rows[] = {
      {s.get("/"), 200, false},
      {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", 403, true},
      {"GET / HTTP/1.1\r\nHost: rebind.example:" + p + "\r\nConnection: close\r\n\r\n", 403, true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 403, true},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\x7f\r\nConnection: close\r\n\r\n", 403, true},
      {s.get("/", "Origin: null\r\n"), 403, true},
      {s.get("/", "Origin: http://localhost:" + p + "\r\n"), 403, true},
      {"POST /action HTTP/1.1\r\nHost: " + s.host + "\r\n" + tokened +
           "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"action\":\"refresh\"}",
       403, true},
      {s.get("/state"), 401, true},
      {s.get("/state", "Authorization: bearer " + s.token + "\r\n"), 401, true},
      {s.get("/state", "Authorization: Bearer " + s.token.substr(1) + "\r\n"), 401, true},
      {s.get("/state", "Authorization: Bearer " + s.token.substr(0, 63) + (s.token[63] == '0' ? "1" : "0") + "\r\n"),
       401, true},
      {s.get("/state?x"), 401, true},
      {s.get("/state?x", tokened), 200, false, "{\"update\":"},
      {s.get("/state/"), 404, false},
      {s.get("/%73tate"), 404, false},
      {"DELETE /state HTTP/1.1\r\nHost: " + s.host + "\r\n" + tokened + "Connection: close\r\n\r\n", 405, false},
      {s.get("/favicon.ico"), 200, false},
      {s.get("/bridge.js"), 200, false},
      {s.post(std::string(65537, ' ')), 413, false, "Failed to buffer the request body"},
      {chunked, 413, false, "Failed to buffer the request body"},
      {"POST /action HTTP/1.1\r\nHost: " + s.host + "\r\nOrigin: http://" + s.host + "\r\n" + tokened +
           "Content-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n",
       413, false, "Failed to buffer the request body"},
      {s.post(R"({"action":"refresh"})", "text/plain"), 415, false,
       "Expected request with `Content-Type: application/json`"},
      {s.post(R"({"action":"refresh"} garbage)"), 400, false, "Failed to parse the request body as JSON"},
      {s.post(R"({"action":"refresh","action":"refresh"})"), 422, false,
       "Failed to deserialize the JSON body into the target type"},
      {s.post(R"({"action":"access_config","fps":256})"), 422, false,
       "Failed to deserialize the JSON body into the target type"},
      {s.post(R"({"action":"connect","id":"123456789"})"), 403, false, ""},
      {s.post(R"({"action":"recording_folder","notes":"/tmp"})"), 403, false, ""},
      {s.post(R"({"action":"view_recordings"})"), 403, false, ""},
      {s.post(R"({"action":"request_otp","name":"Ann","id":"ann@example.test"})"), 200, false, "{\"ok\":true}"},
  };
  for (const auto& row : rows) {
    const std::string what = row.request.substr(0, row.request.find("\r\n"));
    HttpReply r = s.send(row.request);
    EXPECT_EQ(r.status, row.status) << what;
    expect_form(r, row.bare, what);
    EXPECT_EQ(r.body.rfind(row.body_start, 0), 0u) << what << ": " << r.body.substr(0, 80);
    EXPECT_EQ(r.body.find("garbage"), std::string::npos) << what;
  }
  const HttpReply page = s.send(s.get("/"));
  const std::string nonce = nonce_of(page);
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonce, s.token);
  EXPECT_NE(page.body.find("nonce=\"" + nonce + "\""), std::string::npos);

  // 33 requests withhold their bodies: 32 hold every permit and end at the route deadline, the
  // one the server reads last is refused at once. (Probing from another connection instead could
  // take a permit from a withheld request that is still being read.) Meanwhile a head sent a byte
  // a second is cut off by the head deadline.
  auto slow = std::async(std::launch::async, [&] {
    const std::string head = s.get("/", "User-Agent: one byte a second\r\n");
    int fd = connect_loopback(s.port);
    std::size_t sent = 0;
    std::string answer;
    while (sent < head.size() && ::send(fd, &head[sent], 1, MSG_NOSIGNAL) == 1) {
      ++sent;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) > 0) {
        answer = read_to_end(fd);
        break;
      }
    }
    ::close(fd);
    return std::pair(sent < head.size(), parse_http_reply(answer));
  });
  {
    const std::string withheld = "POST /action HTTP/1.1\r\nHost: " + s.host + "\r\nOrigin: http://" + s.host + "\r\n" +
                                 tokened + "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{";
    std::vector<int> held;
    for (int i = 0; i < 33; ++i) {
      held.push_back(connect_loopback(s.port));
      send_all(held.back(), withheld);
    }
    int timed_out = 0;
    int refused = 0;
    for (int fd : held) {
      HttpReply r = parse_http_reply(read_to_end(fd));
      ::close(fd);
      timed_out += r.status == 408;
      refused += r.status == 429;
      expect_form(r, r.status == 429, "withheld body answered " + std::to_string(r.status));
    }
    EXPECT_EQ(timed_out, 32);
    EXPECT_EQ(refused, 1);
  }
  const auto [cut_off, slow_answer] = slow.get();
  EXPECT_TRUE(cut_off);
  EXPECT_EQ(slow_answer.status, 408);

  // With 64 connections open, each with a head begun, the 65th takes the place of the oldest,
  // which is closed unanswered; the rest keep theirs.
  {
    std::vector<int> open;
    for (std::size_t i = 0; i < 64; ++i) {
      open.push_back(connect_loopback(s.port));
      send_all(open.back(), "GET / HTTP/1.1\r\n");
    }
    HttpReply extra = s.send(s.get("/"));
    EXPECT_EQ(extra.status, 200);
    EXPECT_EQ(read_to_end(open.front()), "");
    pollfd newest{open.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&newest, 1, 0), 0);  // the newest is still waiting for the rest of its head
    for (int fd : open) ::close(fd);
  }

  // After the stop an open connection is answered 503 until the run time ends.
  {
    int fd = connect_loopback(s.port);
    std::string pending;
    send_all(fd, s.get("/", "", false));
    EXPECT_EQ(read_one(fd, pending).status, 200);
    ::kill(first->child.pid(), SIGTERM);
    EXPECT_EQ(first->child.read_line(), "closing");
    send_all(fd, s.get("/state", tokened, false));
    HttpReply after = parse_http_reply(pending + read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(after.status, 503);
    expect_form(after, true, "after stop");
    EXPECT_EQ(first->child.wait().status, 0);
  }
  const std::string old_token = s.token;
  first.reset();

  // Signed in at the double, the next start finds the stored sign-in; it draws a new token and a
  // new nonce.
  signaling::ClientFixture::sign_in(client);
  Server second(f.data());
  EXPECT_NE(second.token, old_token);
  const std::string second_nonce = nonce_of(second.send(second.get("/")));
  EXPECT_EQ(second_nonce.size(), 64u);
  EXPECT_NE(second_nonce, nonce);
  // Once a registration pass has run, the back end holds the signaling address; the page never
  // sees it.
  const nlohmann::json in = second.state_when([](const nlohmann::json& st) { return st["apiStatus"] == "Ready"; });
  ASSERT_FALSE(in.is_null()) << second.state().dump();
  EXPECT_EQ(in["authenticated"], true);
  EXPECT_EQ(in["accountEmail"], "ann@example.test");
  EXPECT_EQ(in["apiAddress"], "");
  // Two picker requests back to back: the second finds the first still waiting (the child takes
  // them every 200 ms, so a pair that straddles a take is tried again).
  bool conflict = false;
  for (int attempt = 0; attempt < 5 && !conflict; ++attempt) {
    int fd = connect_loopback(second.port);
    const std::string one = second.post(R"({"action":"view_recordings"})", "application/json", false);
    send_all(fd, one + one);
    std::string pending;
    HttpReply a = read_one(fd, pending);
    HttpReply b = read_one(fd, pending);
    ::close(fd);
    EXPECT_EQ(a.body, "{\"ok\":true}");
    conflict = b.status == 409;
    if (conflict) expect_form(b, false, "second picker request");
    EXPECT_EQ(second.child.read_line(), "native view_recordings");
    if (!conflict) EXPECT_EQ(second.child.read_line(), "native view_recordings");
  }
  EXPECT_TRUE(conflict);
  ::kill(second.child.pid(), SIGTERM);
  EXPECT_EQ(second.child.wait().status, 0);
}

}  // namespace
}  // namespace loomview::web_ui
