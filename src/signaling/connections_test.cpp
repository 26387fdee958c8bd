/*
 * Tests the offer check, the record readers and writers, and the connection calls against an
 * in-process signaling double. Offer and record tests need no server, since they feed values or
 * JSON text straight to the functions and compare results or error texts. The call tests build a
 * ConnectionPair, act as one of its two clients, and then look either at the request the double
 * received or at the state the other client sees. Later steps in a test often depend on the
 * session state left by earlier ones.
 */
#include "signaling/connections.h"

#include "signaling/client_test_fixture.h"
#include "signaling/devices.h"
#include "tests/support/error_of.h"
#include "tests/support/make_test_ca/make_test_ca.h"

#include <gtest/gtest.h>

namespace loomview::signaling {
namespace {

using testing::error_chain_of;
using testing::error_message_of;
using testing::ScopedEnv;
using testing::TempDir;

// Exactly the 64 hexadecimal digits that validate_direct_offer demands, so rows using it fail only
// for their endpoints.
const std::string kProof(64, 'a');

// Two signed-in, registered computers on one double: A (controller) and B (host).
class ConnectionPair {
 public:
  // The double starts with f, then A signs in and registers before B joins. Both share one server
  // but keep separate data directories, so they get separate identities. The options must be
  // complete before construction, because the double takes them at the start.
  explicit ConnectionPair(testing::DoubleOptions options = {}) : f(std::move(options)) {
    a = f.open_on_double();
    ClientFixture::sign_in(a, "ann@example.test");
    register_device(a, 0, f.machine());
    b = join("bob@example.test", data_b.path());
  }

  // Another computer on the same double, signed in when an e-mail is given, and registered.
  SignalingClient join(const std::string& email, const std::filesystem::path& data) {
    // The order is required: the address must be set before a call can reach the double, and the
    // sign-in comes before the registration.
    SignalingClient c = open_signaling_client(data, f.machine());
    set_signaling_address(c, f.server().origin());
    if (!email.empty()) ClientFixture::sign_in(c, email);
    register_device(c, 0, f.machine());
    return c;
  }

  // Shows the newest request the double received, so it must be read right after the call under
  // test. It needs at least one earlier request, which the constructor's registrations provide.
  std::string last_body() { return f.server().requests().back().body; }
  std::string last_target() { return f.server().requests().back().target; }

  // Declared first and so destroyed last: the clients and B's directory go before the fixture that
  // holds the server.
  ClientFixture f;
  TempDir data_b;
  SignalingClient a;
  SignalingClient b;
};

// The table fixes both the error texts and the order of the checks, since a row that breaks two
// rules must report the earlier one.
TEST(DirectOffer, ChecksInOrderAndYieldsTheCandidates) {
  struct Case {
    std::string proof;
    std::vector<std::string> endpoints;
    std::string error;  // empty: accepted
  };
  const std::string upper(64, 'F');
  // Rows follow the order of the checks: proof, count, syntax, forbidden ranges, port and
  // agreement. Five equal endpoints report the count, because that is tested before duplicates.
  // Neighbouring values pin the limits: port 1023 is refused and 1024 accepted, and "[febf::1%2]"
  // is near the end of the link-local range. In the last rows, zone 1 differs from no zone, so
  // that pair passes, while the same zone twice is a duplicate.
  const Case cases[] = {
      // The proof comes first, even when the endpoints are wrong too.
      {std::string(63, 'a'), {}, "Invalid direct proof"},
      {std::string(65, 'a'), {"10.0.0.5:5000"}, "Invalid direct proof"},
      {std::string(63, 'a') + "g", {"10.0.0.5:5000"}, "Invalid direct proof"},
      {upper, {"10.0.0.5:5000"}, ""},
      {kProof, {}, "Invalid direct candidate count"},
      {kProof, std::vector<std::string>(5, "10.0.0.5:5000"), "Invalid direct candidate count"},
      {kProof, {"localhost:5000"}, "Invalid direct endpoint"},
      {kProof, {"10.0.0.5"}, "Invalid direct endpoint"},
      {kProof, {"010.0.0.5:5000"}, "Invalid direct endpoint"},
      {kProof, {"10.0.0.5:65536"}, "Invalid direct endpoint"},
      {kProof, {"10.0.0.5:"}, "Invalid direct endpoint"},
      {kProof, {"[2001:db8::1%eth0]:5000"}, "Invalid direct endpoint"},
      {kProof, {"[2001:db8::1%]:5000"}, "Invalid direct endpoint"},
      {kProof, {"2001:db8::1:5000"}, "Invalid direct endpoint"},
      {kProof, {"127.0.0.1:5000"}, "Forbidden direct endpoint"},
      {kProof, {"0.0.0.0:5000"}, "Forbidden direct endpoint"},
      {kProof, {"169.254.1.1:5000"}, "Forbidden direct endpoint"},
      {kProof, {"224.0.0.1:5000"}, "Forbidden direct endpoint"},
      {kProof, {"255.255.255.255:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[::1]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[::]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[fe80::1]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[febf::1%2]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[ff02::1]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[::ffff:127.0.0.1]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[::ffff:169.254.0.9]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"[fd00:ec2::254]:5000"}, "Forbidden direct endpoint"},
      {kProof, {"10.0.0.5:1023"}, "Forbidden direct endpoint"},
      {kProof, {"10.0.0.5:1024"}, ""},
      {kProof, {"100.64.0.1:5000", "172.16.0.1:5000", "[fc00::1]:5000", "[::ffff:10.0.0.5]:5000"}, ""},
      {kProof, {"10.0.0.5:5000", "10.0.0.5:5000"}, "Inconsistent direct endpoints"},
      {kProof, {"10.0.0.5:5000", "192.168.1.7:5001"}, "Inconsistent direct endpoints"},
      {kProof, {"10.0.0.5:5000", "[::ffff:10.0.0.5]:5000"}, ""},
      {kProof, {"[2001:db8::1]:5000", "[2001:db8::1%1]:5000"}, ""},
      {kProof, {"[2001:db8::1%1]:5000", "[2001:db8::1%1]:5000"}, "Inconsistent direct endpoints"},
  };
  for (const Case& c : cases) {
    // The label takes the first four characters of the proof and the last endpoint, the one that
    // usually decides the row.
    const std::string label = c.proof.substr(0, 4) + " " + (c.endpoints.empty() ? "" : c.endpoints.back());
    // DirectOffer lists its endpoints first, the reverse of Case, so the two are swapped here. An
    // empty message means nothing was thrown, which is how accepted rows pass.
    const std::string message = error_message_of([&] { validate_direct_offer({c.endpoints, c.proof}); });
    EXPECT_EQ(message, c.error) << label;
  }

  // The chain shows that the parser's error is kept as the cause beneath the public text.
  EXPECT_EQ(error_chain_of([] { validate_direct_offer({{"localhost:5000"}, kProof}); }),
            "Invalid direct endpoint: invalid socket address syntax");

  // Candidates come back in the offer's order, so a caller may treat the order as the host's
  // preference without sorting.
  const auto two = validate_direct_offer({{"10.0.0.5:5000", "192.168.1.7:5000"}, kProof});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 5000));
  EXPECT_EQ(two[1].address().to_string(), "192.168.1.7");

  // The zone must reach the endpoint as a number: "%7" becomes scope 7 and is not dropped after
  // parsing.
  const auto zoned = validate_direct_offer({{"[2001:db8::1%7]:4000"}, kProof});
  ASSERT_EQ(zoned.size(), 1u);
  EXPECT_EQ(zoned[0].address().to_v6().scope_id(), 7u);
  EXPECT_EQ(zoned[0].port(), 4000);
}

TEST(ConnectionRecords, ReadingFollowsTheReplyRules) {
  // Goes through read_reply, so the text is parsed as strictly as a real server reply and not
  // merely handed over as a finished value.
  const auto status = [](const std::string& text) { return read_reply(text, read_connection_status); };
  // With only the two required members, the texts stay empty, relay is false and there is no
  // offer.
  const ConnectionStatus minimal = status(R"({"sessionId":"s1","state":"CONNECTION_REQUESTED"})");
  EXPECT_EQ(minimal, (ConnectionStatus{"", std::nullopt, false, "", "s1", "CONNECTION_REQUESTED", "", "", ""}));
  // A null offer counts as none, and an unknown member is skipped whatever it holds, so a server
  // can add members without breaking this reader.
  EXPECT_FALSE(status(R"({"sessionId":"s","state":"X","direct":null,"later":{"a":[1]}})").direct);
  const ConnectionStatus full = status(
      R"({"state":"CONNECTION_ACCEPTED","sessionId":"s","relay":true,"certificate":"ab","endpoint":"10.0.0.5:9",)"
      R"("accessKey":"k","reason":"","destinationPlatform":"windows","direct":{"endpoints":["10.0.0.5:5000"],"proof":"p"}})");
  EXPECT_TRUE(full.relay);
  EXPECT_EQ(full.direct, (DirectOffer{{"10.0.0.5:5000"}, "p"}));
  EXPECT_EQ(full.access_key, "k");

  // Each text breaks one rule: a null where only the offer may be null, a missing required member,
  // a wrong type, a repeated key, an incomplete offer, trailing text, or the array form. The last
  // is refused here, although deserialize_connection_status accepts it.
  const char* refused[] = {
      R"({"sessionId":"s","state":"X","certificate":null})",
      R"({"sessionId":"s"})",
      R"({"state":"X"})",
      R"({"sessionId":"s","state":"X","relay":"true"})",
      R"({"sessionId":"s","sessionId":"t","state":"X"})",
      R"({"sessionId":"s","state":"X","direct":{"endpoints":["a"]}})",
      R"({"sessionId":"s","state":"X","direct":{"endpoints":[1],"proof":"p"}})",
      R"({"sessionId":"s","state":"X"} x)",
      R"(["", null, false, "", "s", "X"])",
  };
  for (const char* text : refused) EXPECT_NE(error_message_of([&] { status(text); }), "") << text;
  // Finding the text at position 0 checks only the start of the message, leaving room for a
  // position after it.
  EXPECT_EQ(error_message_of([&] { status(R"({"sessionId":"s"})"); }).rfind("missing field `state`", 0), 0u);

  const auto pending = [](const std::string& text) { return read_reply(text, read_pending_requests); };
  EXPECT_TRUE(pending("[]").empty());
  // The first entry has only the required members, the second has all of them and an unknown one.
  // Both the defaults and the tolerance are thus tested in a single list.
  const auto list = pending(R"([{"sessionId":"s1","sourceId":"123-456 789"},)"
                            R"({"directTCP":true,"sessionId":"s2","sourceId":"987654321","sourceName":"Ann",)"
                            R"("sourceEmail":"ann@example.test","extra":null}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].direct_tcp);
  // The hyphen and space are dropped on reading, so IDs written differently compare equal.
  EXPECT_EQ(list[0].source_id.text(), "123456789");
  EXPECT_EQ(list[0].source_name, "");
  EXPECT_EQ(list[0].source_email, "");
  EXPECT_EQ(list[1], (IncomingRequest{true, "s2", store::parse_device_id("987654321"), "Ann", "ann@example.test"}));
  EXPECT_NE(error_message_of([&] { pending(R"([{"sourceId":"123456789"}])"); }), "");
  // The first entry is good and the second has an ID of eight digits. The whole list must fail
  // with the ID parser's own text, followed by the zero-based index [1] of the bad entry.
  const std::string bad_id = error_message_of(
      [&] { pending(R"([{"sessionId":"s1","sourceId":"123456789"},{"sessionId":"s2","sourceId":"12345678"}])"); });
  const std::string parser_message = error_message_of([] { store::parse_device_id("12345678"); });
  EXPECT_EQ(bad_id.rfind(parser_message, 0), 0u) << bad_id;
  EXPECT_NE(bad_id.find("[1]"), std::string::npos) << bad_id;
}

TEST(ConnectionRecords, TheLauncherFormKeepsNineMembersInOrder) {
  // The quote and the line break must be escaped in the output, while the accented letter must
  // pass through unchanged.
  ConnectionStatus s{"windows", std::nullopt, true, "c0ff", "s1", "CONNECTION_ACCEPTED", "10.0.0.5:9000", "k\"ey",
                     "line\nbreak é"};
  const std::string text = serialize_connection_status(s);
  // The expected text is a raw string, so its backslashes are the characters written to the JSON.
  // Compared in full, it pins member order, the absence of spaces and the null offer.
  EXPECT_EQ(text,
            R"({"destinationPlatform":"windows","direct":null,"relay":true,"certificate":"c0ff","sessionId":"s1",)"
            R"("state":"CONNECTION_ACCEPTED","endpoint":"10.0.0.5:9000","accessKey":"k\"ey","reason":"line\nbreak é"})");
  EXPECT_EQ(deserialize_connection_status(text), s);
  s.direct = DirectOffer{{"10.0.0.5:5000", "[2001:db8::1]:5000"}, kProof};
  // The round trip is repeated with an offer, since writing and reading take another path when
  // direct has a value.
  EXPECT_EQ(deserialize_connection_status(serialize_connection_status(s)), s);

  // Values are matched by position, and the offer inside is an array too. Six values reach as far
  // as state, the last required member, so the remaining three take their defaults.
  const ConnectionStatus from_array = deserialize_connection_status(R"(["", [[], "p"], false, "", "s", "X"])");
  EXPECT_EQ(from_array.direct, (DirectOffer{{}, "p"}));
  EXPECT_EQ(from_array.session_id, "s");
  // Four values end before sessionId in fifth place, so the array is refused with its length and
  // the number expected.
  EXPECT_EQ(error_message_of([] { deserialize_connection_status(R"(["", null, false, ""])"); })
                .rfind("invalid length 4, expected struct ConnectionStatus with 9 elements", 0),
            0u);
}

// The variable is compared exactly, so other case, an added space, "0" and an empty value all
// leave the direct route on.
TEST(ConnectionCalls, DirectTcpFollowsTheEnvironmentExactly) {
  ConnectionPair p;
  const std::string target = p.b.id->text();
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"false", false}, {"False", true}, {"FALSE", true},
      {"0", true},          {"", true},       {"false ", true}, {"no", true},
  };
  for (const auto& [value, expected] : cases) {
    // Created inside the loop so that each value is undone before the next is set; nullopt stands
    // for an unset variable.
    ScopedEnv env("LOOMVIEW_DIRECT_TCP", value);
    const ConnectionStatus s = request_connection(p.a, target);
    EXPECT_EQ(s.state, kStateRequested);
    // The flag is checked in the body that was sent, because the returned status does not carry
    // it.
    EXPECT_EQ(p.last_body(), std::string(R"({"directTCP":)") + (expected ? "true" : "false") + R"(,"targetID":")" +
                                 target + R"(","token":")" + p.a.token + R"("})")
        << value.value_or("(unset)");
  }
}

// Checks the exact text of queries and bodies, since the order and the empty members are part of
// what the server receives.
TEST(ConnectionCalls, BodiesAndQueriesGoOutInTheirForms) {
  ConnectionPair p;
  const ConnectionStatus requested = post_connection_request(p.a, p.b.id->text(), true);
  const std::string& sid = requested.session_id;
  EXPECT_EQ(sid.size(), 32u);

  // The result is ignored; only the query it produced matters here.
  poll_pending_requests(p.b);
  EXPECT_EQ(p.last_target(), "/api/connections/pending?token=" + p.b.token);
  poll_connection_status(p.a, sid);
  EXPECT_EQ(p.last_target(), "/api/connections/status?token=" + p.a.token + "&session_id=" + sid);
  // A session ID with form characters stays one value.
  EXPECT_EQ(error_message_of([&] { poll_connection_status(p.a, sid + "+&x=1"); }), "Unknown session");
  // Unencoded, the "&" would start a second parameter and the "+" would be read as a space.
  // Encoded, the whole text stays one ID, which the double then does not know.
  EXPECT_EQ(p.last_target(), "/api/connections/status?token=" + p.a.token + "&session_id=" + sid + "%2B%26x%3D1");

  const DirectOffer offer{{"10.0.0.5:5000"}, kProof};
  // Without a certificate or an offer both members are still sent, as an empty text and null.
  send_connection_decision_with_certificate(p.b, sid, 5000, "key", "", std::nullopt);
  EXPECT_EQ(p.last_body(), R"({"accepted":true,"accessKey":"key","certificate":"","direct":null,"port":5000,)"
                           R"("sessionId":")" + sid + R"(","token":")" + p.b.token + R"("})");
  const ConnectionStatus accepted = poll_connection_status(p.a, sid);
  EXPECT_EQ(accepted, (ConnectionStatus{"windows", std::nullopt, false, "", sid, std::string(kStateAccepted),
                                        "127.0.0.1:5000", "key", ""}))
      << "no relay over plain HTTP";
  // A new request is needed for every decision, because a decided one is no longer pending.
  const ConnectionStatus second = post_connection_request(p.a, p.b.id->text(), true);
  send_connection_decision_with_certificate(p.b, second.session_id, 6000, "key", "c0de", offer);
  EXPECT_EQ(p.last_body(), R"({"accepted":true,"accessKey":"key","certificate":"c0de","direct":{"endpoints":)"
                           R"(["10.0.0.5:5000"],"proof":")" + kProof + R"("},"port":6000,"sessionId":")" +
                               second.session_id + R"(","token":")" + p.b.token + R"("})");
  const ConnectionStatus third = post_connection_request(p.a, p.b.id->text(), false);
  // A plain rejection leaves out certificate and direct altogether, unlike the accepting form
  // above.
  send_connection_decision(p.b, third.session_id, false, 0, "");
  EXPECT_EQ(p.last_body(), R"({"accepted":false,"accessKey":"","port":0,"sessionId":")" + third.session_id +
                               R"(","token":")" + p.b.token + R"("})");

  // The decision's reply must be JSON, whatever it holds.
  const ConnectionStatus fourth = post_connection_request(p.a, p.b.id->text(), false);
  // An empty body fails even with status 200, while "{}" is enough, so success is not judged by
  // the status code alone.
  p.f.reply_once("/api/connections/decision", 200, "");
  EXPECT_NE(error_message_of([&] { send_connection_decision(p.b, fourth.session_id, false, 0, ""); }), "");
  p.f.reply_once("/api/connections/decision", 200, "{}");
  EXPECT_EQ(error_message_of([&] { send_connection_decision(p.b, fourth.session_id, false, 0, ""); }), "");
}

// Covers the double's own rules, on which the other tests rely: who may act on a session, in which
// state, and what each refusal says.
TEST(ConnectionDouble, PairsOnlyThePartiesAndKeepsFinalStates) {
  ConnectionPair p;
  TempDir data_c;
  TempDir data_d;
  const SignalingClient c = p.join("cy@example.test", data_c.path());
  // Has an address but neither a sign-in nor a registration, so the server can be reached and
  // still refuses the request.
  SignalingClient unregistered = open_signaling_client(data_d.path(), p.f.machine());
  set_signaling_address(unregistered, p.f.server().origin());

  EXPECT_EQ(error_message_of([&] { request_connection(unregistered, p.b.id->text()); }), "Register this device first");
  // An unreachable target is not an Error: the call returns a status that has already failed, with
  // the reason for the user.
  const ConnectionStatus nobody = request_connection(p.a, "999999999");
  EXPECT_EQ(nobody.state, kStateFailed);
  EXPECT_EQ(nobody.reason, "Remote device is offline");

  const ConnectionStatus s = request_connection(p.a, p.b.id->text());
  const std::string& sid = s.session_id;
  // A is a party but not the one asked, so even the requester may not decide its own request. C,
  // an outsider, gets the same answer.
  EXPECT_EQ(error_message_of([&] { send_connection_decision(p.a, sid, true, 1, "k"); }), "Not a party to this session");
  EXPECT_EQ(error_message_of([&] { send_connection_decision(c, sid, true, 1, "k"); }), "Not a party to this session");
  EXPECT_EQ(error_message_of([&] { poll_connection_status(c, sid); }), "Not a party to this session");
  // A session that does not exist gives a different text from one that belongs to others.
  EXPECT_EQ(error_message_of([&] { send_connection_decision(p.b, "0123", true, 1, "k"); }), "Unknown session");
  EXPECT_TRUE(poll_pending_requests(c).empty());
  // C's request is sent second while A's still waits, so the list below can show the order and
  // that each entry names its own sender.
  const ConnectionStatus later = request_connection(c, p.b.id->text());
  const auto pending = poll_pending_requests(p.b);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].session_id, sid) << "oldest first";
  EXPECT_EQ(pending[1].session_id, later.session_id);
  EXPECT_EQ(pending[1].source_id, *c.id);
  EXPECT_EQ(pending[1].source_email, "cy@example.test");

  // Only a session that was accepted becomes established; unknown events are refused.
  init_http_client();
  const std::string event_body = R"({"event":"established","reason":"","sessionId":")" + sid + R"(","token":")" +
                                 p.a.token + R"("})";
  // The event call itself succeeds, but a session that is still only requested does not move to
  // established.
  signaling_request(p.a, "POST", "/api/connections/event", event_body, std::chrono::seconds(10));
  EXPECT_EQ(poll_connection_status(p.a, sid).state, kStateRequested);
  const std::string bogus = R"({"event":"bogus","reason":"","sessionId":")" + sid + R"(","token":")" + p.a.token + R"("})";
  EXPECT_EQ(error_message_of([&] {
              signaling_request(p.a, "POST", "/api/connections/event", bogus, std::chrono::seconds(10));
            }),
            "Unknown event");

  send_connection_decision(p.b, sid, false, 0, "");
  EXPECT_EQ(poll_connection_status(p.a, sid).state, kStateRejected);
  EXPECT_EQ(error_message_of([&] { send_connection_decision(p.b, sid, false, 0, ""); }), "Request is no longer pending");
  const std::string disconnected = R"({"event":"disconnected","reason":"x","sessionId":")" + sid + R"(","token":")" +
                                   p.b.token + R"("})";
  // The host is a party, so its event is let through, yet a rejected session does not become
  // disconnected.
  signaling_request(p.b, "POST", "/api/connections/event", disconnected, std::chrono::seconds(10));
  EXPECT_EQ(poll_connection_status(p.b, sid).state, kStateRejected) << "a final state stays";

  // 16385 is one character more than 16 * 1024. The length is refused even though the sender is a
  // party to the session.
  const std::string long_comment = R"({"comment":")" + std::string(16385, 'a') + R"(","sessionId":")" + sid +
                                   R"(","token":")" + p.a.token + R"("})";
  EXPECT_EQ(error_message_of([&] {
              signaling_request(p.a, "POST", "/api/connections/comment", long_comment, std::chrono::seconds(10));
            }),
            "Comment is too long");
}

TEST(ConnectionDouble, WaitingRequestsTimeOut) {
  testing::DoubleOptions options;
  // With no waiting time the request has expired by the next call. The reply to the request itself
  // still reports it as requested, and the later calls see the timeout without any sleep.
  options.request_timeout = std::chrono::milliseconds(0);
  ConnectionPair p(options);
  const ConnectionStatus s = request_connection(p.a, p.b.id->text());
  EXPECT_EQ(s.state, kStateRequested);
  EXPECT_TRUE(poll_pending_requests(p.b).empty());
  EXPECT_EQ(poll_connection_status(p.a, s.session_id).state, kStateTimeout);
  // A late acceptance is refused just like a second decision, so an expired request cannot be
  // revived.
  EXPECT_EQ(error_message_of([&] { send_connection_decision(p.b, s.session_id, true, 1, "k"); }),
            "Request is no longer pending");
}

TEST(ConnectionDouble, RelayIsOfferedUnderTlsUnlessSwitchedOff) {
  TempDir ca_dir;
  const auto ca = testing::make_test_ca(ca_dir.path());
  // Must be set before the pairs are built, because their clients already connect over TLS while
  // signing in and registering.
  ScopedEnv roots("SSL_CERT_FILE", ca.ca.string());
  for (const bool no_relay : {false, true}) {
    testing::DoubleOptions options;
    options.tls = testing::DoubleTls{ca.server_cert, ca.server_key};
    options.no_relay = no_relay;
    // A new double is started for each pass, since its options are given at construction.
    ConnectionPair p(options);
    const std::string sid = request_connection(p.a, p.b.id->text()).session_id;
    send_connection_decision_with_certificate(p.b, sid, 5000, "key", "c0de", std::nullopt);
    const ConnectionStatus s = poll_connection_status(p.a, sid);
    // Only no_relay differs between the passes, so any change in relay comes from it: false offers
    // the relay, true does not. The certificate arrives in both cases.
    EXPECT_EQ(s.relay, !no_relay);
    EXPECT_EQ(s.certificate, "c0de");
  }
}

}  // namespace
}  // namespace loomview::signaling
