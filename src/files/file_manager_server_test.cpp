// The file-manager server over raw TCP on loopback: every guard, in its order, with the status,
// body, content type and Cache-Control of the answer.

#include "files/file_manager_server.h"

#include "common/channel.h"
#include "files/file_transfer_worker.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <thread>

namespace loomview::files {
namespace {

using testing::TempDir;

using testing::connect_loopback;
using testing::http_exchange;
using testing::read_to_end;

// Runs a real server on two threads. make_file_session makes the transfer worker but starts no
// thread for it, so commands put in its queue stay there. Members are destroyed in reverse order,
// so the temporary folder, declared first, outlives the io_context and the session.
struct Fixture {
  TempDir dir;
  boost::asio::io_context io;
  // The guard keeps run() from returning while there is nothing to do; without it both threads
  // could end before the server is started.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Channel<proto::SessionMessage> out = make_channel<proto::SessionMessage>(128);
  FileSessionParts parts;
  FileManagerServerPtr server;

  explicit Fixture(FileManagerServerOptions options = {}) {
    FileTransferOptions o;
    o.receive_dir = dir / "received";
    parts = make_file_session(out.sender, o, false);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    server = start_file_manager_server(io.get_executor(), dir.path(), parts.session, options);
  }
  ~Fixture() {
    // Dropping this reference stops accepting; then the guard goes and stop() makes run() return
    // even if connections remain. The joins must finish before io is destroyed, and a std::thread
    // destroyed while joinable would end the process.
    server.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // The token is everything after "/#": find gives the position of the slash, and the 2 steps over
  // both characters.
  std::string token() const { return server->session_url().substr(server->session_url().find("/#") + 2); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                    const std::string& body) {
  return testing::http_request(method, path, headers, body);
}

TEST(FileManagerServer, SessionUrlHoldsOriginAndA64DigitToken) {
  Fixture f;
  const auto& url = f.server->session_url();
  ASSERT_TRUE(url.starts_with(f.origin() + "/#"));
  const auto token = f.token();
  ASSERT_EQ(token.size(), 64u);
  for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
  EXPECT_NE(make_file_manager_token(), make_file_manager_token());
}

TEST(FileManagerServer, GuardsAnswerInTheirOrder) {
  Fixture f;
  const std::string bearer = "Authorization: Bearer " + f.token();
  const std::string json = "Content-Type: application/json";
  const std::string status = R"({"action":"status"})";
  // 129 arrays inside each other are well-formed JSON, so the 400 expected for them comes from the
  // nesting depth, not from the syntax.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // The text around the padding is 29 bytes, 27 before and 2 after, so the body is 524289 bytes:
  // kFileManagerBodyLimit plus one.
  const std::string big = "{\"action\":\"status\",\"path\":\"" + std::string(524289 - 29, 'a') + "\"}";
  ASSERT_EQ(big.size(), 524289u);
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string what;
    std::string raw;
    int status;
    std::string body_start;  // the body begins with this
    std::string content_type;
    bool no_store;
  };
  // Some requests break two rules at once, and the status shows which guard comes first: a wrong
  // token with broken JSON gets 400, so parsing precedes the token check, and a preflight without
  // a token gets 405, not 401. no_store is true just for requests that pass the guards, including
  // the unknown action, whose error comes with status 200.
  const std::vector<Case> cases = {
      {"body one byte over the limit", request("POST", "/api", {json, bearer}, big), 413,
       "Failed to buffer the request body: length limit exceeded", plain, false},
      {"wrong token and broken JSON", request("POST", "/api", {json, "Authorization: Bearer x"}, "{"), 400,
       "Failed to parse the request body as JSON: ", plain, false},
      {"no content type", request("POST", "/api", {bearer}, status), 415,
       "Expected request with `Content-Type: application/json`", plain, false},
      {"text content type", request("POST", "/api", {bearer, "Content-Type: text/plain"}, status), 415,
       "Expected request with `Content-Type: application/json`", plain, false},
      {"+json suffix, any case, parameters", request("POST", "/api", {bearer, "Content-Type: Application/X+JSON; charset=utf-8"}, status),
       200, "{", "application/json", true},
      {"GET", request("GET", "/api", {json, bearer}, ""), 405, "", plain, false},
      {"preflight", request("OPTIONS", "/api", {"Origin: http://evil.test"}, ""), 405, "", plain, false},
      {"other path", request("POST", "/other", {json, bearer}, status), 404, "", plain, false},
      {"no action", request("POST", "/api", {json, bearer}, R"({"x":1})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `action`", plain, false},
      {"repeated action", request("POST", "/api", {json, bearer}, R"({"action":"status","action":"status"})"), 422,
       "Failed to deserialize the JSON body into the target type: ", plain, false},
      {"wrong type", request("POST", "/api", {json, bearer}, R"({"action":"status","replace":null})"), 422,
       "Failed to deserialize the JSON body into the target type: ", plain, false},
      {"depth 129", request("POST", "/api", {json, bearer}, deep), 400, "Failed to parse the request body as JSON: ",
       plain, false},
      {"trailing bytes", request("POST", "/api", {json, bearer}, status + " x"), 400,
       "Failed to parse the request body as JSON: ", plain, false},
      {"trailing white space", request("POST", "/api", {json, bearer}, status + " \r\n\t"), 200, "{",
       "application/json", true},
      {"lower-case bearer", request("POST", "/api", {json, "Authorization: bearer " + f.token()}, status), 401,
       R"({"error":"This file manager belongs to another session. Reopen it from Files."})", "application/json",
       false},
      // HTTP drops white space around a field value; a space inside it stays.
      {"token with a space and more", request("POST", "/api", {json, bearer + " x"}, status), 401, R"({"error":)",
       "application/json", false},
      {"no token", request("POST", "/api", {json}, status), 401, R"({"error":)", "application/json", false},
      {"localhost origin", request("POST", "/api", {json, bearer, "Origin: http://localhost:" + std::to_string(f.server->port())}, status),
       401, R"({"error":)", "application/json", false},
      {"exact origin", request("POST", "/api", {json, bearer, "Origin: " + f.origin()}, status), 200, "{",
       "application/json", true},
      {"array form", request("POST", "/api", {json, bearer}, R"(["status"])"), 200, "{", "application/json", true},
      {"unknown action", request("POST", "/api", {json, bearer}, R"({"action":"Copy"})"), 200,
       R"({"error":"Unknown file manager action"})", "application/json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = http_exchange(f.server->port(), c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body.substr(0, 200);
    EXPECT_EQ(r.headers["content-type"], c.content_type);
    // count() tells a missing header from an empty one, so the cases that must not carry
    // Cache-Control are checked as well.
    EXPECT_EQ(r.headers.count("cache-control") != 0, c.no_store);
    if (c.no_store) EXPECT_EQ(r.headers["cache-control"], "no-store");
  }
}

TEST(FileManagerServer, StatusAnswersTheRecordWithSortedKeys) {
  Fixture f;
  const auto r = http_exchange(f.server->port(), request("POST", "/api",
                                                    {"Content-Type: application/json", "Authorization: Bearer " + f.token()},
                                                    R"({"action":"status"})"));
  ASSERT_EQ(r.status, 200);
  const auto value = nlohmann::json::parse(r.body);
  EXPECT_TRUE(value.contains("revision"));
  EXPECT_TRUE(value.contains("busy"));
  // dump() without arguments adds no white space, so equality also shows that the server's JSON is
  // compact. A body with "status" before "busy" would parse just as well but come out here in
  // another order.
  EXPECT_EQ(value.dump(), r.body);  // nlohmann writes keys in byte order
}

TEST(FileManagerServer, StalledHalfRequestIsClosedAtTheDeadline) {
  Fixture f(FileManagerServerOptions{std::chrono::milliseconds(300)});
  const int fd = connect_loopback(f.server->port());
  ASSERT_GE(fd, 0);
  // The head is complete and promises 50 body bytes, but 5 follow, so the server is left waiting
  // for 45 more until the deadline ends the request.
  const std::string half = "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"act";
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  // The server closes the connection by itself; no answer comes.
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
}

// With every place taken, a new connection takes the place of the oldest that has not sent its
// whole head; one whose request is being read is not shed, and with only such left, a new one is
// refused.
TEST(FileManagerServer, ANewConnectionTakesThePlaceOfTheOldestWithoutAHead) {
  FileManagerServerOptions options;
  options.max_connections = 3;
  Fixture f(options);
  const std::string status = request("POST", "/api", {"Content-Type: application/json", "Authorization: Bearer " + f.token()},
                                     R"({"action":"status"})");
  std::vector<int> silent;
  // These three take every place without sending a byte, so the exchange on the next line is the
  // fourth connection and gets in by shedding silent[0], the oldest.
  for (int i = 0; i < 3; ++i) silent.push_back(connect_loopback(f.server->port()));
  EXPECT_EQ(http_exchange(f.server->port(), status).status, 200);
  EXPECT_EQ(read_to_end(silent[0]), "");  // shed without an answer
  for (int fd : silent) ::close(fd);
  // Three whose heads are in and whose bodies never come.
  const std::string half = "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{";
  std::vector<int> reading(3, -1);
  // Until the server has read those heads, a newcomer may still take one's place: the shed ones
  // are replaced until a newcomer finds none to shed.
  auto refill = [&] {
    for (int& fd : reading) {
      char byte = 0;
      // MSG_DONTWAIT makes recv return at once: 0 means that the server has closed the connection
      // and it must be replaced, while -1 with EAGAIN means that it is open with nothing to read.
      // An fd of -1 has not been opened yet, so the first refill connects all three.
      if (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) != 0) continue;  // still open (EAGAIN)
      if (fd >= 0) ::close(fd);
      fd = connect_loopback(f.server->port());
      ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
  };
  int refused = 0;
  // Until the refusal comes; the deadline only stops a hung test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each round tops up the three half requests and then tries a fourth connection. An answer means
  // that the newcomer still found a place, perhaps by shedding one of the three, so the loop gives
  // the server 20 ms to read the heads and tries again.
  while (refused == 0 && std::chrono::steady_clock::now() < give_up) {
    refill();
    const auto r = http_exchange(f.server->port(), status);
    // Status 0 stands for an exchange that ended without an answer, which is how a refusal looks
    // from here.
    if (r.status == 0) {
      ++refused;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(refused, 1);
  for (int fd : reading) ::close(fd);
}

TEST(FileManagerServer, StoppedServerRefusesConnectionsAndItsSocketsAreCloseOnExec) {
  Fixture f;
  const auto port = f.server->port();
  // Every descriptor of this process that is a socket listening on the port must be close-on-exec.
  int checked = 0;
  // Descriptors 0 to 2 are the standard streams. The rest are tried by number, as the server's
  // interface does not expose its listener; getsockname fails for numbers that are closed or not
  // sockets, and those are skipped.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != port) continue;
    // Without FD_CLOEXEC a program started by this process would inherit the listener and could
    // hold the port open after stop().
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ++checked;
  }
  // Catches a scan that found nothing, in which case the check above would not have run at all.
  EXPECT_GE(checked, 1);
  f.server->stop();
  // stop() just begins the shutdown; connecting after the server's task has ended keeps the
  // expected refusal from depending on timing.
  ASSERT_TRUE(f.server->wait_stopped(std::chrono::seconds(10)));
  EXPECT_EQ(connect_loopback(port), -1);
}

// Calls the check directly, without a server, so that it also sees values which HTTP parsing would
// have trimmed, such as the token with a space before or after it.
TEST(FileManagerServer, HeaderRules) {
  FileManagerState s;
  s.token = std::string(64, 'a');
  s.origin = "http://127.0.0.1:5";
  const std::string good = "Bearer " + s.token;
  EXPECT_TRUE(check_file_manager_headers(good, std::nullopt, s));
  EXPECT_TRUE(check_file_manager_headers(good, std::string_view("http://127.0.0.1:5"), s));
  EXPECT_FALSE(check_file_manager_headers(good, std::string_view("http://127.0.0.1:5/"), s));
  EXPECT_FALSE(check_file_manager_headers(std::nullopt, std::nullopt, s));
  EXPECT_FALSE(check_file_manager_headers(" " + good, std::nullopt, s));
  EXPECT_FALSE(check_file_manager_headers(good + " ", std::nullopt, s));
  EXPECT_FALSE(check_file_manager_headers(good.substr(0, good.size() - 1), std::nullopt, s));
  // 0x7f is DEL, which is not visible ASCII; it also makes the value one character too long.
  EXPECT_FALSE(check_file_manager_headers(good + "\x7f", std::nullopt, s));
}

}  // namespace
}  // namespace loomview::files
