/*
 * Runs signaling_request and its helpers against a local server double and checks both sides: the
 * request lines the double recorded and the result or Error the caller gets. The fixture's tests
 * run over plain HTTP and over HTTPS, with a test authority made once and trusted through
 * SSL_CERT_FILE. A typical test builds a client, queues a fault or a canned reply on the double,
 * makes the exchange and then reads server().requests(). Replies must be queued before the call
 * they answer. The tests after the fixture start their own double where they need one.
 */
#include "signaling/exchange.h"

#include "common/log.h"
#include "common/web_url.h"
#include "tests/support/error_of.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <stdexcept>

namespace loomview::signaling {
namespace {

using namespace std::chrono_literals;
using testing::DoubleFault;
using testing::DoubleOptions;
using testing::DoubleTls;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::SignalingDouble;
using testing::TempDir;
using testing::TestCa;

// Has the form the double accepts as a device token; a short one such as "ABC" is refused with its
// own message.
const std::string kToken(64, 'a');
constexpr auto kTimeout = 10s;

// One test authority for the whole program; every exchange trusts it through SSL_CERT_FILE.
class ExchangeTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs once before the first test of the suite, so the certificates are made a single time for
  // both transports. The folder is created first because the authority's files are written into
  // it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ca_ = new TestCa(testing::make_test_ca(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  // Googletest builds a new fixture for each test, after SetUpTestSuite, so ca_ is set by now. The
  // variable has to be in place before the first exchange, since signaling_request looks up the
  // roots file on each call.
  ExchangeTest() : roots_("SSL_CERT_FILE", ca_->ca.string()) {}

  bool tls() const { return GetParam(); }

  DoubleOptions options(const std::filesystem::path& cert, const std::filesystem::path& key) const {
    DoubleOptions o;
    if (tls()) o.tls = DoubleTls{cert, key};
    return o;
  }

  // Started on first use and then kept for the rest of the test, so queued faults and recorded
  // requests belong to one double.
  SignalingDouble& server() {
    if (!server_) server_.emplace(options(ca_->server_cert, ca_->server_key));
    return *server_;
  }

  // Signed out by default: neither user nor auth_session is filled in. Asking for the origin also
  // starts the double.
  SignalingClient client() {
    SignalingClient c;
    c.address = server().origin();
    c.token = kToken;
    return c;
  }

  // Answers one request with this status and body, after which the double behaves normally again.
  // Several calls queue up, one reply for each request.
  void reply_with(int status, std::string body) {
    DoubleFault f;
    f.fault = "status";
    f.status = status;
    f.body = std::move(body);
    f.count = 1;
    server().add_fault(f);
  }

  static std::string get(const SignalingClient& c, const std::string& path = "/api/client/update",
                         std::chrono::milliseconds timeout = kTimeout) {
    return signaling_request(c, "GET", path, "", timeout);
  }

  // Returns the Error itself, not just its text, so that tests can look at its kind and causes.
  // ADD_FAILURE does not leave the function, hence the placeholder at the end.
  static Error error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return Error("");
  }

  static TempDir* dir_;
  static TestCa* ca_;
  ScopedEnv roots_;
  std::optional<SignalingDouble> server_;
};

TempDir* ExchangeTest::dir_ = nullptr;
TestCa* ExchangeTest::ca_ = nullptr;

// Cuts each line at its first colon and keeps the order, for checks where the values do not
// matter.
std::vector<std::string> names_of(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& line : r.header_lines) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// Compares whole lists, so an extra header, a missing one or a changed order fails. The GET has no
// content-length, while the POST with a session gains authorization before content-type and
// content-length at the end.
TEST_P(ExchangeTest, SendsTheFixedHeadersInOrderAndNothingElse) {
  auto c = client();
  get(c);
  c.auth_session = "s-1";
  // The double refuses a session it has not been told about, so this must come before the POST.
  server().add_session("s-1");
  reply_with(200, "{}");
  signaling_request(c, "POST", "/api/anything", R"({"k":"v"})", kTimeout);
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = parse_web_url(server().origin()).host.value() + ":" + std::to_string(server().port());

  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
  // The HTTP library writes its host line first, under its own spelling.
  EXPECT_EQ(requests[0].header_lines,
            (std::vector<std::string>{"Host: " + host, "x-device-token: " + kToken, "x-zelvan-client-version: 0.2.1",
                                      "x-zelvan-platform: windows", "content-type: application/json",
                                      "accept: */*"}));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"k":"v"})");
  EXPECT_EQ(names_of(requests[1]),
            (std::vector<std::string>{"Host", "x-device-token", "x-zelvan-client-version", "x-zelvan-platform",
                                      "authorization", "content-type", "accept", "content-length"}));
  EXPECT_EQ(requests[1].header_lines[4], "authorization: Bearer s-1");
  // The length counts the bytes of {"k":"v"}, which are nine.
  EXPECT_EQ(requests[1].header_lines[7], "content-length: 9");

  // An empty POST body is sent as such, with its length.
  reply_with(200, "{}");
  // signaling_request sends a body whenever the method is POST, even an empty one, which is why
  // the length line still appears.
  signaling_request(c, "POST", "/api/anything", std::string_view{}, kTimeout);
  const auto empty_post = server().requests().back();
  EXPECT_EQ(empty_post.body, "");
  EXPECT_EQ(empty_post.header_lines.back(), "content-length: 0");
}

// A body of exactly 65,536 bytes passes. on_body stores one byte more than that before it stops
// the transfer, and signaling_request tests the stored size before the transfer result and the
// status.
TEST_P(ExchangeTest, ReplySizeLimitComesBeforeTheStatus) {
  const auto c = client();
  reply_with(200, std::string(kMaxReplyBytes, 'x'));
  EXPECT_EQ(get(c).size(), kMaxReplyBytes);
  for (int status : {200, 401, 426, 500}) {
    DoubleFault f;
    f.fault = "oversize";
    f.status = status;
    f.count = 1;
    server().add_fault(f);
    auto signed_in = c;
    // Being signed in matters for the 401 row, which would otherwise be free to report an expired
    // login; the size error has to win over that too.
    signed_in.user = AccountUser{"u1", "Ann", "a@x", "email"};
    EXPECT_EQ(testing::error_message_of([&] { get(signed_in); }), "API response too large") << status;
  }
}

TEST_P(ExchangeTest, StatusesBecomeTheirErrors) {
  auto c = client();
  // 401 signed out: the body's text; signed in: LoginExpired, also through wrapping.
  reply_with(401, "  Session unknown \n");
  const Error signed_out = error_of([&] { get(c); });
  // The server's text becomes the message with the white space around it trimmed.
  EXPECT_STREQ(signed_out.what(), "Session unknown");
  EXPECT_FALSE(is_login_expired(signed_out));
  c.user = AccountUser{"u1", "Ann", "a@x", "email"};
  reply_with(401, "Session unknown");
  const Error expired = error_of([&] { get(c); });
  EXPECT_STREQ(expired.what(), "Login expired. Sign in again.");
  // The outer error has no kind of its own; is_login_expired finds the 401 by walking the chain of
  // causes.
  EXPECT_TRUE(is_login_expired(Error("Registration failed", expired)));

  // Any status but 200 is a failure here, including 201 and 204. The 302 is reported with its body
  // because redirects are not followed, and an empty body gives an empty message.
  const std::vector<std::pair<int, std::string>> texts = {
      {204, ""}, {302, "Moved elsewhere"}, {500, "Internal trouble"}, {201, "Created"}, {404, ""}};
  for (const auto& [status, body] : texts) {
    reply_with(status, body);
    const Error e = error_of([&] { get(c); });
    EXPECT_EQ(e.what(), body) << status;
    EXPECT_FALSE(is_login_expired(e) || is_update_required(e)) << status;
  }
  // Invalid bytes in a reply become U+FFFD, written here as EF BF BD, so the message is valid
  // UTF-8.
  server().add_fault(testing::parse_fault_option("non-utf8"));
  EXPECT_EQ(testing::error_message_of([&] { get(c); }), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

TEST_P(ExchangeTest, UpdateRefusalCarriesTheNotice) {
  const auto c = client();
  // The body claims the update is not required and names another download address. Both must be
  // overruled, while latest, critical and message are taken over as sent.
  server().set_update(R"({"latest":"0.3.0","critical":true,"required":false,"message":"New",)"
                      R"("downloadUrl":"https://elsewhere.example"})",
                      true);
  const Error e = error_of([&] { get(c); });
  EXPECT_EQ(std::string(e.what()),
            "Update required. Install Zelvan Loomview 0.3.0 from " + std::string(default_download_url()));
  const Error wrapped("Registration failed", e);
  ASSERT_TRUE(is_update_required(wrapped));
  const ClientUpdate notice = *update_required_notice(wrapped);
  EXPECT_TRUE(notice.available && notice.required && notice.critical);
  EXPECT_EQ(notice.message, "New");
  EXPECT_EQ(notice.download_url, default_download_url());
  server().set_update("{}", false);

  // None of these bodies yields a readable notice, yet a 426 must still be an update error with
  // available and required set. The version is then empty, which leaves two spaces in the message
  // between "Loomview" and "from".
  for (const std::string body : {"not json", R"({"update":null})", R"({"update":{"required":null}})", ""}) {
    reply_with(426, body);
    const Error empty = error_of([&] { get(c); });
    ASSERT_TRUE(is_update_required(empty)) << body;
    const ClientUpdate n = *update_required_notice(empty);
    EXPECT_EQ(std::string(empty.what()), "Update required. Install Zelvan Loomview  from " +
                                             std::string(default_download_url()));
    EXPECT_TRUE(n.available && n.required);
    EXPECT_FALSE(n.critical);
    EXPECT_EQ(n.latest, "");
  }
}

TEST_P(ExchangeTest, TransportFailuresAndReadFailures) {
  const auto c = client();
  server().add_fault(testing::parse_fault_option("silence"));
  // The short timeout ends the wait for a server that never answers. No head has arrived by then,
  // so the error is the unreachable text with the transport error as its cause.
  const Error silent = error_of([&] { get(c, "/api/client/update", 1s); });
  EXPECT_EQ(silent.what(), kUnreachableText);
  ASSERT_NE(silent.cause(), nullptr);
  server().clear_faults();

  // Here the head arrives and the body is late or cut off. The server was reached, so the
  // transport's own message comes back in place of the unreachable text.
  for (const char* fault : {"slow-body", "close-mid"}) {
    server().add_fault(testing::parse_fault_option(fault));
    const Error e = error_of([&] { get(c, "/api/client/update", 1s); });
    EXPECT_NE(e.what(), kUnreachableText) << fault;
    EXPECT_NE(std::string(e.what()), "") << fault;
    // Removes the fault before the next round so that each one is tested alone.
    server().clear_faults();
  }
  // No whole head, no reply: a status line alone, or a head too large for the client, is the
  // unreachable server with the client's reason as its cause.
  for (const char* fault : {"drop", "huge-head", "cut-head"}) {
    server().add_fault(testing::parse_fault_option(fault));
    const Error e = error_of([&] { get(c); });
    EXPECT_EQ(e.what(), kUnreachableText) << fault;
    EXPECT_NE(e.cause(), nullptr) << fault;
    server().clear_faults();
  }

  // A closed loopback port.
  boost::asio::io_context io;
  std::uint16_t closed = 0;
  {
    // Binding to port 0 lets the system pick a free port; closing the acceptor at the end of the
    // block leaves a port with no listener, so the connection is refused at once.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  auto nowhere = c;
  nowhere.address = "127.0.0.1:" + std::to_string(closed);
  const Error refused = error_of([&] { get(nowhere); });
  EXPECT_EQ(refused.what(), kUnreachableText);
  EXPECT_EQ(refused.chain().find("/api/"), std::string::npos) << "causes name no URL";
}

// libcurl reads these variables unless CURLOPT_PROXY is set, and signaling_request sets it to an
// empty string, which turns proxies off. Without that the request would go to the dead port and
// fail.
TEST_P(ExchangeTest, DeadProxyVariablesChangeNothing) {
  const auto c = client();
  boost::asio::io_context io;
  std::string dead;
  {
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    dead = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  // Holds the settings until the test ends, so they are still in force during the exchange.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, dead));
  }
  // An inherited exemption for loopback would let the request through even if proxies were in use,
  // and the test would prove nothing.
  env.push_back(std::make_unique<ScopedEnv>("NO_PROXY", ""));
  EXPECT_EQ(get(c), "{}");
}

TEST_P(ExchangeTest, BadHeaderValuesSendNothing) {
  auto c = client();
  // A line break inside a value would otherwise start a header line of its own. Control characters
  // other than tab are refused.
  c.auth_session = "s-1\nx-injected: 1";
  EXPECT_EQ(testing::error_message_of([&] { get(c); }), "invalid HTTP header value");
  c.auth_session.clear();
  c.token = kToken + "\r";
  EXPECT_EQ(testing::error_message_of([&] { get(c); }), "invalid HTTP header value");
  c.token = kToken;
  EXPECT_EQ(testing::error_message_of([&] { signaling_request(c, "GE T", "/api/client/update", "", kTimeout); }),
            "invalid HTTP method");
  // The values and the method are checked before the transfer starts, so the double must have seen
  // no request at all.
  EXPECT_TRUE(server().requests().empty());
}

TEST_P(ExchangeTest, QueriesAreReencoded) {
  const auto c = client();
  // Queued replies answer whatever the path is, so /api/x need not exist on the double.
  for (int i = 0; i < 4; ++i) reply_with(200, "{}");
  get(c, "/api/x?token=" + kToken + "&v=a b+c&&w=1=2&");
  get(c, "/api/x?");
  get(c, "/api/x?v=" + form_value("a&admin=1+x=y"));
  get(c, "/api/x?v=" + form_value("plain-Value_1"));
  const auto r = server().requests();
  ASSERT_EQ(r.size(), 4u);
  // The query is decoded into pairs and encoded again. In "a b+c" the plus already means a space,
  // so both come out as plus signs; the empty pieces around "&&" and after the last "&" vanish;
  // "w=1=2" splits at its first equals sign and the second becomes %3D.
  EXPECT_EQ(r[0].target, "/api/x?token=" + kToken + "&v=a+b+c&w=1%3D2");
  EXPECT_EQ(r[1].target, "/api/x");
  // A value already encoded by form_value is decoded once and encoded once, so it arrives
  // unchanged and cannot add an admin parameter.
  EXPECT_EQ(r[2].target, "/api/x?v=a%26admin%3D1%2Bx%3Dy");
  EXPECT_EQ(r[3].target, "/api/x?v=plain-Value_1");
}

TEST_P(ExchangeTest, RequestJsonReadsTheRecordStrictly) {
  const auto c = client();
  // White space around the record and unknown members are tolerated; the rows below, with trailing
  // text, a repeated key, no text or a broken literal, are not.
  server().set_update(R"( {"latest":"0.3.0","unknown":{"a":[1,2]}} )", false);
  EXPECT_EQ(request_json(c, "GET", "/api/client/update", nullptr, kTimeout, read_client_update).latest, "0.3.0");
  for (const char* bad : {R"({"latest":"0.3.0"} trailing)", R"({"latest":"1","latest":"2"})", "", "nul"}) {
    server().set_update(bad, false);
    EXPECT_NE(testing::error_message_of(
                  [&] { request_json(c, "GET", "/api/client/update", nullptr, kTimeout, read_client_update); }),
              "")
        << bad;
  }
  // A reply that is ignored must still be well-formed JSON.
  server().set_update("", false);
  EXPECT_NE(testing::error_message_of(
                [&] { request_json(c, "GET", "/api/client/update", nullptr, kTimeout, ignore_reply); }),
            "");
  // The body of a POST is written compactly with sorted keys; a GET sends none.
  JsonValue body = JsonValue::make_object();
  // Added with token before name, so that the sorted order expected below differs from the order
  // of insertion.
  body.as_object().push_back({"token", 0, JsonValue::make_string(kToken)});
  body.as_object().push_back({"name", 0, JsonValue::make_string("Ann")});
  reply_with(200, "[]");
  request_json(c, "POST", "/api/y", &body, kTimeout, ignore_reply);
  server().set_update("{}", false);
  // The body is passed on purpose: request_json drops it for a GET.
  request_json(c, "GET", "/api/client/update", &body, kTimeout, ignore_reply);
  const auto r = server().requests();
  // Counted from the end because the reads above were recorded too: the POST is second to last,
  // the GET last.
  EXPECT_EQ(r[r.size() - 2].body, R"({"name":"Ann","token":")" + kToken + "\"}");
  EXPECT_EQ(r.back().body, "");
}

// Tests the double itself, since the other tests rely on it to refuse malformed requests. The
// token of 64 "b" is well formed but differs from the one in the header. The GET with a body goes
// through signaling_request directly, as request_json would have dropped that body.
TEST_P(ExchangeTest, TheDoubleChecksWhatEveryRequestCarries) {
  auto c = client();
  JsonValue body = JsonValue::make_object();
  body.as_object().push_back({"token", 0, JsonValue::make_string(std::string(64, 'b'))});
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { auto bad = c; bad.token = "ABC"; get(bad); }, "Missing or invalid device token"},
      {[&] { get(c, "/api/client/update?token=" + std::string(64, 'b')); }, "Token does not match the device"},
      {[&] { request_json(c, "POST", "/api/client/update", &body, kTimeout, ignore_reply); },
       "Token does not match the device"},
      {[&] { auto bad = c; bad.auth_session = "unknown"; get(bad); }, "Unknown or revoked session"},
      {[&] { signaling_request(c, "GET", "/api/client/update", "{}", kTimeout); }, "Invalid request body"},
      {[&] { get(c, "/api/nowhere"); }, "Not found"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(testing::error_message_of(call), text);
}

// The parameter is what tls() returns; the lambda turns it into a readable suffix for the test
// names.
INSTANTIATE_TEST_SUITE_P(Transport, ExchangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// Certificates that the public roots do not vouch for, or that name another host.
TEST(ExchangeTls, UntrustedOrMisnamedCertificatesFail) {
  TempDir dir;
  const TestCa ca = testing::make_test_ca(dir.path());
  ScopedEnv roots("SSL_CERT_FILE", ca.ca.string());
  for (const auto& [cert, key] : {std::pair{ca.rogue_cert, ca.rogue_key}, std::pair{ca.wronghost_cert, ca.wronghost_key}}) {
    DoubleOptions o;
    o.tls = DoubleTls{cert, key};
    SignalingDouble server(o);
    SignalingClient c;
    c.address = server.origin();
    c.token = kToken;
    try {
      signaling_request(c, "GET", "/api/client/update", "", kTimeout);
      ADD_FAILURE() << cert;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), kUnreachableText);
      ASSERT_NE(e.cause(), nullptr);
      // The cause must speak of the certificate, which tells a failed verification from a server
      // that merely did not answer.
      EXPECT_NE(e.cause()->message().find("certificate"), std::string::npos) << e.chain();
    }
    // Verification fails during the handshake, before the request is written, so the token has not
    // been sent.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(ExchangeOrigin, BareOriginIsPlainHttp) {
  SignalingDouble server;
  SignalingClient c;
  c.address = "127.0.0.1:" + std::to_string(server.port());
  c.token = kToken;
  EXPECT_EQ(signaling_request(c, "GET", "/api/client/update", "", kTimeout), "{}");
}

// Checked before anything is sent, so no traffic leaves loopback here.
TEST(ExchangeOrigin, PlainHttpToAnotherHostWarnsOncePerProcess) {
  log::Capture capture;
  SignalingDouble server;
  SignalingClient c;
  // Loopback addresses return before the once-per-process flag is touched, so these two exchanges
  // neither warn nor use up the warning.
  c.address = "http://localhost:" + std::to_string(server.port());
  c.token = kToken;
  signaling_request(c, "GET", "/api/client/update", "", kTimeout);
  c.address = "127.0.0.1:" + std::to_string(server.port());
  signaling_request(c, "GET", "/api/client/update", "", kTimeout);
  EXPECT_FALSE(capture.contains("plain HTTP"));

  c.address = "http://10.0.0.5:8080";
  // The warning comes before the header check, and the line break makes that check throw before
  // any connection is tried.
  c.auth_session = "line\nbreak";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::error_message_of([&] { signaling_request(c, "GET", "/api/client/update", "", kTimeout); }),
              "invalid HTTP header value");
  }
  // The flag lasts as long as the process, so an earlier test that used plain HTTP to a host
  // outside loopback would use up the warning and make this count zero.
  EXPECT_EQ(capture.count_containing("plain HTTP"), 1u);
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("10.0.0.5"), std::string::npos);
}

TEST(SignalingWorker, ResultsErrorsAndFailures) {
  EXPECT_EQ(run_on_signaling_worker([] { return 7; }), 7);
  // The explicit int is needed: a lambda that only throws would return void, and the worker keeps
  // its result in a std::optional, which cannot hold void. An Error keeps its message, while the
  // std::logic_error below is replaced by the general worker text.
  EXPECT_EQ(testing::error_message_of([] { run_on_signaling_worker([]() -> int { throw Error("refused"); }); }),
            "refused");
  EXPECT_EQ(testing::error_message_of(
                [] { run_on_signaling_worker([]() -> int { throw std::logic_error("unexpected"); }); }),
            "Signaling request worker failed");
}

}  // namespace
}  // namespace loomview::signaling
