/*
 * Exercises the file service client and the window command reader over real sockets and pipes
 * instead of calling their inner steps. A fake service on loopback plays back scripted raw replies
 * and records the raw requests, so both the judging of replies and the exact bytes sent can be
 * compared. Failures are compared as message text, because that text is what the user sees, and
 * several checks make sure it does not carry the token. The command reader runs on its own thread
 * and ends when the write side of its pipe is closed.
 */
#include "file_window/file_manager_client.h"
#include "file_window/listing.h"
#include "file_window/transfer_state.h"
#include "file_window/file_window_commands.h"
#include "tests/support/error_of.h"
#include "tests/support/fake_file_service/fake_file_service.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace loomview::file_window {
namespace {

using testing::error_message_of;
using testing::FakeFileService;

// The last sixteen digits are in upper case, so the tests also show that both cases are accepted
// and that the token is kept as written.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

TEST(SessionUrl, ParsesOnlyLoopbackWithAFullToken) {
  const auto parsed = parse_file_session_url("  http://127.0.0.1:5000/#" + kToken + "\r\n");
  EXPECT_EQ(parsed.host, "127.0.0.1:5000");
  EXPECT_EQ(parsed.token, kToken);
  // U+3000 (ideographic space) is white space too.
  EXPECT_EQ(parse_file_session_url("\xE3\x80\x80http://127.0.0.1:1/#" + kToken + "\xE3\x80\x80\t").host, "127.0.0.1:1");

  const std::string hex64(64, 'a');
  // The expected text shows which check rejects the URL. Port 65536 does not fit in 16 bits, so it
  // is a syntax error, while port 0 and [::1] are well-formed addresses that fail the localhost
  // check. Without the slash before "#" the token counts as missing, not as invalid.
  const struct {
    std::string url;
    const char* error;
  } cases[] = {
      {"", "Invalid session URL"},
      {"http:/", "Invalid session URL"},
      {"https://127.0.0.1:5000/#" + hex64, "Invalid session URL"},
      {"http://127.0.0.1:5000", "Missing session token"},
      {"http://127.0.0.1:5000#" + hex64, "Missing session token"},
      {"http://localhost:5000/#" + hex64, "invalid socket address syntax"},
      {"http://127.0.0.1/#" + hex64, "invalid socket address syntax"},
      {"http://127.0.0.1:65536/#" + hex64, "invalid socket address syntax"},
      {"http://127.0.0.1:0/#" + hex64, "Session must be localhost"},
      {"http://[::1]:5000/#" + hex64, "Session must be localhost"},
      {"http://127.0.0.2:5000/#" + hex64, "Session must be localhost"},
      {"http://127.0.0.1:5000/#" + std::string(63, 'a'), "Invalid session token"},
      {"http://127.0.0.1:5000/#" + std::string(65, 'a'), "Invalid session token"},
      {"http://127.0.0.1:5000/#" + std::string(63, 'a') + "g", "Invalid session token"},
      {"http://127.0.0.1:5000/#" + hex64 + "/", "Invalid session token"},
  };
  for (const auto& c : cases) {
    const std::string error = error_message_of([&] { parse_file_session_url(c.url); });
    EXPECT_EQ(error, c.error) << c.url;
    // The tokens in the table are long runs of "a", so eight in a row would reveal even a partial
    // copy of one in the message.
    EXPECT_EQ(error.find("aaaaaaaa"), std::string::npos) << "error text carries the token: " << error;
  }
}

FileSessionAddress address_of(const FakeFileService& fake) { return {fake.host(), fake.token()}; }

// There is no Content-Length here, so the body ends where the connection closes.
std::string http_ok(const std::string& body) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body; }

TEST(FileManagerClient, JudgesRepliesFromTheSocket) {
  FakeFileService fake;
  const auto address = address_of(fake);
  const std::string big_text(kMaxReplyBytes, 'x');
  // This head is 19 bytes, which leaves 4194304 - 19 - 2 = 4194283 characters between the quotes
  // for a reply of exactly the cap. With one character more the closing quote falls outside the
  // cap, and the reader sees an unterminated string.
  const std::string ok_head = "HTTP/1.1 200 OK\r\n\r\n";
  const struct {
    FakeFileService::Reply reply;
    const char* error;  // nullptr: a JSON error of the reader, "" none
  } cases[] = {
      {FakeFileService::raw_reply(http_ok(R"({"error":"File manager request failed"})")), "File manager request failed"},
      {FakeFileService::raw_reply(http_ok(R"({"error":null,"ok":true})")), ""},
      {FakeFileService::raw_reply(http_ok(R"({"error":7})")), ""},
      {FakeFileService::raw_reply("HTTP/1.1 204 No Content\r\n\r\n"), "File session unavailable"},
      {FakeFileService::raw_reply("HTTP/1.0 200 OK\r\n\r\n{}"), "File session unavailable"},
      {FakeFileService::raw_reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}"), "File session unavailable"},
      {FakeFileService::raw_reply("HTTP/1.1 200 OK\r\n"), "Invalid file service response"},
      {FakeFileService::close_reply(), "Invalid file service response"},
      {FakeFileService::raw_reply(http_ok("not json")), nullptr},
      {FakeFileService::raw_reply(http_ok(R"({"a":1,"a":2})")), nullptr},
      // The whole reply is capped at 4 MiB: this one fits exactly, one byte more is cut.
      {FakeFileService::raw_reply(ok_head + "\"" + big_text.substr(0, kMaxReplyBytes - ok_head.size() - 2) + "\""), ""},
      {FakeFileService::raw_reply(ok_head + "\"" + big_text.substr(0, kMaxReplyBytes - ok_head.size() - 1) + "\""), nullptr},
  };
  for (const auto& c : cases) {
    // The script refers to the current row instead of copying it, so it is set again on each pass.
    fake.set_script([&](const nlohmann::json&) { return std::optional(c.reply); });
    const std::string error = error_message_of([&] { exchange_file_manager(address, {{"action", "status"}}); });
    // The JSON reader's wording is not pinned down; it must just be present and differ from the
    // client's own two messages.
    if (c.error == nullptr) {
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error, "Invalid file service response");
      EXPECT_NE(error, "File session unavailable");
    } else {
      EXPECT_EQ(error, c.error) << c.reply.raw.substr(0, 60);
    }
  }
  fake.set_script({});
  // The loop above looks at error text alone, so this exchange checks that the parsed value itself
  // comes back when "error" is null.
  const JsonValue whole = [&] {
    fake.set_script([](const nlohmann::json&) {
      return std::optional(FakeFileService::raw_reply(http_ok(R"({"error":null,"ok":true})")));
    });
    return exchange_file_manager(address, {{"action", "status"}});
  }();
  EXPECT_TRUE(reply_bool(whole, "ok"));
}

TEST(FileManagerClient, SendsTheHeadersAndASortedCompactBody) {
  FakeFileService fake;
  fake.add_folder(1, "/x");
  request_file_operation(address_of(fake), true, "list", "/x", "", "", 0);
  ASSERT_EQ(fake.raw_requests().size(), 1u);
  const std::string raw = fake.raw_requests()[0];
  // Byte order puts "offset" before "operation" because "f" sorts before "p". The empty name and
  // target and the zero offset are still sent.
  const std::string body =
      R"({"action":"operation","directory":"/x","name":"","offset":0,"operation":"list","path":"/x","remote":true,"target":""})";
  EXPECT_EQ(raw.rfind("POST /api HTTP/1.1\r\n", 0), 0u) << raw;
  for (const std::string& header : {"Host: " + fake.host(), "Authorization: Bearer " + fake.token(),
                                   std::string("Content-Type: application/json"), std::string("Connection: close"),
                                   "Content-Length: " + std::to_string(body.size())}) {
    // The line breaks on both sides make this match a whole header line, so a longer value with
    // the same beginning does not pass.
    EXPECT_NE(raw.find("\r\n" + header + "\r\n"), std::string::npos) << header << " in\n" << raw;
  }
  // HTTP libraries commonly add these on their own, so their absence has to be checked.
  for (const char* absent : {"Accept", "Expect", "User-Agent", "Transfer-Encoding"}) {
    EXPECT_EQ(raw.find(std::string("\r\n") + absent + ":"), std::string::npos) << absent;
  }
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body);
}

// Binding with port 0 lets the kernel choose a free port. Closing the socket without listening
// leaves a port number where a connection should be refused.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(FileManagerClient, IgnoresProxiesAndKeepsTheTokenOutOfSocketErrors) {
  FakeFileService fake;
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  {
    // A proxy named by the environment would receive the bearer token; requests go direct.
    testing::ScopedEnv http_proxy("http_proxy", "http://" + dead);
    // Both variables name the dead port, so going through either proxy would fail the exchange
    // instead of returning the user name.
    testing::ScopedEnv all_proxy("ALL_PROXY", "http://" + dead);
    EXPECT_EQ(reply_text(exchange_file_manager(address_of(fake), {{"action", "locations"}}), "user"), "local-user");
  }
  const std::string error = error_message_of([&] { exchange_file_manager({dead, kToken}, {{"action", "status"}}); });
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(kToken), std::string::npos) << error;
  EXPECT_EQ(error.find("/api"), std::string::npos) << error;
}

TEST(WindowCommands, CountsFocusLinesAndClosesAtEndOfInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto shared = std::make_shared<SharedTransferState>();
  std::thread reader([&] { read_window_commands(shared, fds[0]); });
  // Three lines count: the first "focus", the one with a single "\r", and the last one, which has
  // no line break. Case, spaces and a second "\r" disqualify the others. The 10000 letters pass
  // the kept length and are dropped, and the line break after them lets the final "focus" start
  // afresh.
  const std::string input = "focus\nFOCUS\n focus\nfocus\r\nfocus \nfocus\r\r\nnoise\n" + std::string(10000, 'f') + "\nfocus";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // The reader returns at end of input, so the write end has to be closed before this join or it
  // would wait forever.
  reader.join();
  ::close(fds[0]);
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->state.focus_requests, 3u);
  EXPECT_TRUE(shared->state.closing);
}

}  // namespace
}  // namespace loomview::file_window
