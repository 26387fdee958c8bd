/*
 * Runs the comment and event calls of two clients against one in-process signaling double, and
 * checks the relay credentials without any server. The request log of the double shows what was
 * sent and whether anything was sent at all. Canned one-time replies cover answers that the double
 * would not give by itself.
 */
#include "signaling/connection_events.h"

#include "signaling/client_test_fixture.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::signaling {
namespace {

using testing::error_message_of;
using testing::TempDir;

// Repeats a whole string, which the std::string fill constructor cannot do for a multi-byte
// character such as the euro sign.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A (controller) asks B (host), both registered on one double.
class CommentsAndEvents : public ::testing::Test {
 protected:
  // The order is needed: both clients must be pointed at the double and registered before the
  // request, which takes b's ID. The second client has its own data directory and hence its own
  // token, although both use the same machine identity.
  CommentsAndEvents() {
    a = f.open_on_double();
    register_device(a, 0, f.machine());
    b = open_signaling_client(data_b.path(), f.machine());
    set_signaling_address(b, f.server().origin());
    register_device(b, 0, f.machine());
    sid = request_connection(a, b.id->text()).session_id;
  }
  // Reads the latest entry of the log, so it has to be called before any further request is made.
  std::string last_body() { return f.server().requests().back().body; }
  std::size_t request_count() { return f.server().requests().size(); }

  ClientFixture f;
  TempDir data_b;
  SignalingClient a;
  SignalingClient b;
  std::string sid;
};

TEST_F(CommentsAndEvents, CommentSizesCountBytes) {
  struct Case {
    std::string comment;
    bool sent;
  };
  // The limit is 16,384 bytes, and a euro sign takes 3: 5,461 of them plus one letter make 16,383
  // + 1 = 16,384, which is still sent.
  const Case cases[] = {
      {"", true},
      {std::string(16384, 'a'), true},
      {std::string(16385, 'a'), false},
      {repeat("\u20ac", 6000), false},  // 6,000 characters, 18,000 bytes
      {repeat("\u20ac", 5461) + "a", true},
  };
  for (const Case& c : cases) {
    const std::size_t before = request_count();
    const std::string message = error_message_of([&] { post_connection_comment(a, sid, c.comment); });
    EXPECT_EQ(message, c.sent ? "" : std::string(kCommentTooLong)) << c.comment.size();
    EXPECT_EQ(request_count(), before + (c.sent ? 1 : 0)) << "a refused comment sends nothing";
    if (c.sent) {
      // The expected body is joined without escaping, which works because none of these comments
      // holds a quote, backslash or control character.
      EXPECT_EQ(last_body(), R"({"comment":")" + c.comment + R"(","sessionId":")" + sid + R"(","token":")" + a.token +
                                 R"("})");
    }
  }
}

TEST_F(CommentsAndEvents, EachSideReadsTheOthersComment) {
  EXPECT_EQ(get_connection_comment(b, sid), std::nullopt);
  EXPECT_EQ(f.server().requests().back().target,
            "/api/connections/comment?token=" + b.token + "&session_id=" + sid);
  post_connection_comment(a, sid, "");
  EXPECT_EQ(get_connection_comment(b, sid), std::optional<std::string>("")) << "an empty comment is a comment";
  EXPECT_EQ(get_connection_comment(a, sid), std::nullopt) << "never one's own";
  post_connection_comment(b, sid, "fixed the printer");
  post_connection_comment(a, sid, "thanks");
  EXPECT_EQ(get_connection_comment(a, sid), std::optional<std::string>("fixed the printer"));
  EXPECT_EQ(get_connection_comment(b, sid), std::optional<std::string>("thanks"));

  struct Reply {
    std::string body;
    std::optional<std::string> comment;
    bool fails;
  };
  // Both members are required and must have the right type, even when the flag is false; a
  // repeated key fails, while unknown keys and another order are accepted.
  const Reply replies[] = {
      {R"({"available":true,"comment":""})", std::string(), false},
      {R"({"available":false,"comment":"left over"})", std::nullopt, false},
      {R"({"comment":"x","available":true,"extra":[1]})", std::string("x"), false},
      {R"({"available":false})", std::nullopt, true},
      {R"({"available":null,"comment":""})", std::nullopt, true},
      {R"({"available":true,"comment":null})", std::nullopt, true},
      {R"({"available":true,"available":true,"comment":""})", std::nullopt, true},
  };
  for (const Reply& r : replies) {
    f.reply_once("/api/connections/comment", 200, r.body);
    // Declared inside the loop so that a comment from an earlier reply cannot satisfy a later
    // comparison.
    std::optional<std::string> got;
    const std::string message = error_message_of([&] { got = get_connection_comment(a, sid); });
    EXPECT_EQ(message.empty(), !r.fails) << r.body;
    if (!r.fails) EXPECT_EQ(got, r.comment) << r.body;
  }
}

TEST_F(CommentsAndEvents, EventsCarryTheirReasonAndNeedAJsonReply) {
  post_connection_event(a, sid, "failed", "");
  EXPECT_EQ(last_body(), R"({"event":"failed","reason":"","sessionId":")" + sid + R"(","token":")" + a.token + R"("})");
  // Polling through the connection API shows that the event changed the state held by the double,
  // not just that it was received.
  EXPECT_EQ(poll_connection_status(a, sid).state, kStateFailed);
  f.reply_once("/api/connections/event", 200, "");
  EXPECT_NE(error_message_of([&] { post_connection_event(a, sid, "disconnected", "User disconnected"); }), "");
  // An array is enough to succeed, since the reply's content is not read, whereas the empty body
  // above is not JSON.
  f.reply_once("/api/connections/event", 200, "[]");
  EXPECT_EQ(error_message_of([&] { post_connection_event(a, sid, "disconnected", "User disconnected"); }), "");
}

TEST(RelayTunnel, UrlsComeOnlyFromHttpsOrigins) {
  // Filled in by hand without opening a data directory, as the function reads just the address and
  // the token.
  SignalingClient c;
  c.token = std::string(64, 'd');
  struct Case {
    std::string origin;
    std::string url;  // empty: refused
  };
  const Case cases[] = {
      {"http://10.0.0.5:8080", ""},
      {"HTTPS://10.0.0.5", ""},
      {"127.0.0.1:8080", ""},
      {"https:/", ""},
      {"https://10.0.0.5", "wss://10.0.0.5/api/connections/tunnel"},
      {"https://h:8443", "wss://h:8443/api/connections/tunnel"},
      {"https://[2001:db8::1]:8443", "wss://[2001:db8::1]:8443/api/connections/tunnel"},
  };
  for (const Case& k : cases) {
    c.address = k.origin;
    RelayCredentials r;
    const std::string message = error_message_of([&] { r = relay_tunnel_url(c, "s1", "controller"); });
    EXPECT_EQ(message, k.url.empty() ? std::string(kRelayNeedsHttps) : "") << k.origin;
    // A refused origin throws before r is assigned, so there are no credentials to compare.
    if (k.url.empty()) continue;
    EXPECT_EQ(r, (RelayCredentials{k.url, c.token, "s1", "controller"})) << k.origin;
  }
}

TEST(RelayTunnel, CredentialsKeepTheirKeyOrder) {
  const RelayCredentials r{"wss://h/api/connections/tunnel", "t", "s", "host"};
  std::string text;
  JsonText w(text);
  write_relay_credentials(w, r);
  EXPECT_EQ(text, R"({"url":"wss://h/api/connections/tunnel","token":"t","session_id":"s","role":"host"})");
  const auto read = [](const std::string& t) { return read_reply(t, read_relay_credentials); };
  EXPECT_EQ(read(text), r);
  // Reordered keys and an unknown one give the same result, and so does the bare array, whose
  // values follow the written key order.
  EXPECT_EQ(read(R"({"role":"host","session_id":"s","token":"t","url":"wss://h/api/connections/tunnel","x":1})"), r);
  EXPECT_EQ(read(R"(["wss://h/api/connections/tunnel","t","s","host"])"), r);
  // A result of 0 from rfind at position 0 means the message starts with this text; whatever
  // follows it is not checked.
  EXPECT_EQ(error_message_of([&] { read(R"({"url":"u","token":"t","session_id":"s"})"); }).rfind("missing field `role`", 0),
            0u);
}

}  // namespace
}  // namespace loomview::signaling
