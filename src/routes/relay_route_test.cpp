/*
 * Drives connect_relay against a signaling double that runs in this process under TLS, with the
 * other role played by a hand-written Beast WebSocket or by a second connect_relay. A test usually
 * registers a session over the double's control path, opens the route with that session's
 * credentials, then takes the loopback socket and talks plain TCP on it. The certificate authority
 * is shared by the suite, while the double belongs to one test and starts when its port is first
 * asked for. Faults must be queued before the connection they are meant to hit. The tests check
 * both what gets through and how the end of one side reaches the other.
 */
#include "routes/relay_route.h"

#include "routes/route_test_rig.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using loomview::testing::DoubleFault;
using loomview::testing::DoubleOptions;
using loomview::testing::DoubleTls;
using loomview::testing::SignalingDouble;
using loomview::testing::TempDir;
using loomview::testing::TestCa;
using testing::RunTime;

// The tokens must differ, because one refusal test presents the host's token in the controller
// role.
const std::string kControllerToken(64, 'c');
const std::string kHostToken(64, 'h');

// Counts the entries of /proc/self/fd, so it needs Linux. The directory handle of the iteration is
// counted too; it adds the same to each call, so results are good for comparing and not as
// absolute numbers.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One authority for the program; every relay connection trusts it through SSL_CERT_FILE.
class RelayTest : public ::testing::Test {
 protected:
  // The order matters: the authority is written into the directory, and the variable must name its
  // file before the first relay connection is made.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ca_ = new TestCa(loomview::testing::make_test_ca(dir_->path()));
    // The last argument makes this replace a value inherited from the environment, which would
    // otherwise decide what the connections trust.
    setenv("SSL_CERT_FILE", ca_->ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  static DoubleOptions tls_options(const std::filesystem::path& cert, const std::filesystem::path& key) {
    DoubleOptions o;
    o.tls = DoubleTls{cert, key};
    return o;
  }

  // Starts the double on first use. Googletest builds a new fixture object per test, so recorded
  // requests and queued faults do not carry over from one test to the next.
  SignalingDouble& relay() {
    if (!double_) double_ = std::make_unique<SignalingDouble>(tls_options(ca_->server_cert, ca_->server_key));
    return *double_;
  }

  // Asking for the URL starts the double if it is not running yet. Only the host part changes with
  // the argument; the port is the same for an address and a name.
  std::string url(const std::string& host = "127.0.0.1") {
    return "wss://" + host + ":" + std::to_string(relay().port()) + "/api/connections/tunnel";
  }

  // A control call of the double, over its own TLS.
  std::string control(const std::string& path, const nlohmann::json& body) {
    // Blocking calls on a private io_context, so this does not depend on the runtime that carries
    // the routes.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca_->ca.string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(io, tls);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay().port()));
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::string_body> request{http::verb::post, path, 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = body.dump();
    // Sets Content-Length from the body, so the body must be assigned first.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // The error is not checked here. If the read fails before a body arrives, the empty string
    // makes the JSON parse in new_session throw.
    boost::system::error_code ec;
    http::read(stream, buffer, response, ec);
    return response.body();
  }

  // Registers both tokens under one new session and returns its ID. A reply without sessionId
  // throws from at() and fails the test at once.
  std::string new_session() {
    const auto reply = nlohmann::json::parse(
        control("/__double/relay-session", {{"controller", kControllerToken}, {"host", kHostToken}}));
    return reply.at("sessionId").get<std::string>();
  }

  // A role other than "controller" gets the host's token. Cases that need a mismatched token and
  // role build their credentials by hand.
  signaling::RelayCredentials credentials(const std::string& session, const std::string& role) {
    return {url(), role == "controller" ? kControllerToken : kHostToken, session, role};
  }

  // Queues a fault for one tunnel upgrade. The path keeps control calls from using it up, so it
  // may be queued before new_session, as the deadline test does. With ms at 0 the fault keeps the
  // duration that parse_fault_option gave it.
  void fault_next_upgrade(const std::string& name, int ms = 0) {
    DoubleFault f = loomview::testing::parse_fault_option(name);
    f.path = "/api/connections/tunnel";
    if (ms) f.ms = ms;
    f.count = 1;
    relay().add_fault(f);
  }

  // The other role, written straight on Beast.
  struct RawSide {
    // The stream refers to io and is made from tls, so both are declared before it and outlive it.
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> ws;

    RawSide(std::uint16_t port, const TestCa& ca, const std::string& session, const std::string& role,
            const std::string& token) {
      tls.load_verify_file(ca.ca.string());
      tls.set_verify_mode(asio::ssl::verify_peer);
      // Created only now because an SSL stream takes its verify settings from the context when it
      // is constructed; settings made on the context afterwards would not reach it.
      ws = std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(io, tls);
      beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      ws->next_layer().handshake(asio::ssl::stream_base::client);
      // The decorator runs while the upgrade request is built, so it has to be set before the
      // handshake below.
      ws->set_option(websocket::stream_base::decorator([=](websocket::request_type& r) {
        r.set("X-Device-Token", token);
        r.set("X-Session-ID", session);
        r.set("X-Session-Role", role);
      }));
      // 1 MiB, far above the 32,768 bytes a route may put in one message, so an oversized message
      // shows up in the size check and not as a read error.
      ws->read_message_max(1 << 20);
      ws->handshake("127.0.0.1", "/api/connections/tunnel");
      // Beast sends text by default, and a text message would end the route under test.
      ws->binary(true);
    }
    void send(const std::string& bytes) { ws->write(asio::buffer(bytes)); }
    // One message, or the error that ended the stream.
    std::string receive(boost::system::error_code& ec) {
      beast::flat_buffer buffer;
      ws->read(buffer, ec);
      return beast::buffers_to_string(buffer.data());
    }
  };

  // RawSide holds an io_context and cannot be moved; returning the temporary directly builds it in
  // the caller's variable.
  RawSide raw_host(const std::string& session) { return RawSide(relay().port(), *ca_, session, "host", kHostToken); }

  RunTime rt_;
  std::unique_ptr<SignalingDouble> double_;
  static TempDir* dir_;
  static TestCa* ca_;
};

TempDir* RelayTest::dir_ = nullptr;
TestCa* RelayTest::ca_ = nullptr;

// Covers the checks made on the URL and the header values. The scheme test is case-sensitive, so
// WSS in capitals is refused like ws.
TEST_F(RelayTest, RefusedBeforeAnyTraffic) {
  struct Case {
    std::string url, token, session, role, message;
  };
  // The header cases aim at the running double, so one that got as far as an upgrade would show in
  // requests() at the end.
  const std::string good = url();
  const std::vector<Case> cases = {
      {"WSS://127.0.0.1:1/api/connections/tunnel", kControllerToken, "s", "controller", "Relay requires verified WSS"},
      {"ws://127.0.0.1:1/api/connections/tunnel", kControllerToken, "s", "controller", "Relay requires verified WSS"},
      {"wss://[::1/api", kControllerToken, "s", "controller", "Invalid relay URL"},
      {good, kControllerToken, "line\nfeed", "controller", "Invalid relay header value for X-Session-ID"},
      {good, "secret\x7ftoken", "s", "controller", "Invalid relay header value for X-Device-Token"},
      {good, "secret\rtoken", "s", "controller", "Invalid relay header value for X-Device-Token"},
      {good, kControllerToken, "s", "host\x01", "Invalid relay header value for X-Session-Role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      rt_.run(connect_relay({c.url, c.token, c.session, c.role}));
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
      // Both bad tokens contain "secret", so this fails if an error anywhere in the chain quotes
      // the token.
      EXPECT_THAT(e.chain(), ::testing::Not(::testing::HasSubstr("secret")));
    }
  }
  EXPECT_TRUE(relay().requests().empty());
  // The accepted side of the rule. Bytes such as 0x80 are negative where char is signed, so a
  // plain comparison with 32 would wrongly refuse them.
  EXPECT_TRUE(is_valid_header_value("tab\there and \x80\xff bytes"));
}

TEST_F(RelayTest, CarriesBytesInOrderInMessagesOfAtMost32KiB) {
  const std::string session = new_session();
  SessionRoute route = rt_.run(connect_relay(credentials(session, "controller")));
  RawSide host = raw_host(session);
  tcp::socket local = testing::take_route(rt_, route);

  const std::string data = testing::random_bytes(100000);
  asio::write(local, asio::buffer(data));
  std::string received;
  std::vector<std::size_t> sizes;
  // Counts bytes and not messages, since the bridge may cut the stream into messages of varying
  // size.
  while (received.size() < data.size()) {
    boost::system::error_code ec;
    const std::string message = host.receive(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(host.ws->got_binary());
    sizes.push_back(message.size());
    received += message;
  }
  EXPECT_EQ(received, data);
  // 100,000 / 32,768 is a little over 3, so a limit of 32 KiB needs at least four messages.
  EXPECT_GE(sizes.size(), 4u);
  for (std::size_t s : sizes) EXPECT_LE(s, 32768u);

  host.send("from the host");
  EXPECT_EQ(testing::read_exactly(local, 13), "from the host");

  // The opening request: Beast's own headers, then ours in order, and no User-Agent.
  const auto requests = relay().requests();
  // The route connected before the raw host did, so its upgrade is the first entry.
  ASSERT_FALSE(requests.empty());
  std::vector<std::string> ours;
  for (const auto& line : requests.front().header_lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("User-Agent")));
    if (line.rfind("X-", 0) == 0) ours.push_back(line);
  }
  // ElementsAre fixes the order and the number, so an additional X- header fails the test as well.
  EXPECT_THAT(ours, ::testing::ElementsAre("X-Zelvan-Client-Version: 0.2.1", "X-Zelvan-Platform: windows",
                                           "X-Device-Token: " + kControllerToken, "X-Session-ID: " + session,
                                           "X-Session-Role: controller"));
  route.bridge.abort();
}

TEST_F(RelayTest, EndingEitherSideEndsTheOther) {
  // Closing the loopback end closes the WebSocket, with no close message.
  {
    const std::string session = new_session();
    SessionRoute route = rt_.run(connect_relay(credentials(session, "controller")));
    RawSide host = raw_host(session);
    tcp::socket local = testing::take_route(rt_, route);
    local.close();
    boost::system::error_code ec;
    host.receive(ec);
    EXPECT_TRUE(ec);
    // Beast reports error::closed once a close frame has been received; another error shows that
    // the connection went away without one.
    EXPECT_NE(ec, websocket::error::closed);
    // Nothing has aborted this bridge, so wait() returning shows that it ended by itself.
    rt_.run(route.bridge.wait());
  }
  // Aborting the bridge closes both.
  {
    const std::string session = new_session();
    SessionRoute route = rt_.run(connect_relay(credentials(session, "controller")));
    RawSide host = raw_host(session);
    tcp::socket local = testing::take_route(rt_, route);
    route.bridge.abort();
    EXPECT_EQ(testing::read_to_end(local), "");
    boost::system::error_code ec;
    host.receive(ec);
    EXPECT_TRUE(ec);
    rt_.run(route.bridge.wait());
  }
  // The relay closing ends the loopback stream.
  {
    const std::string session = new_session();
    SessionRoute route = rt_.run(connect_relay(credentials(session, "controller")));
    tcp::socket local = testing::take_route(rt_, route);
    {
      RawSide host = raw_host(session);
      // A proper close handshake from the host's side; the scope then drops its TCP connection
      // too.
      host.ws->close(websocket::close_code::normal);
    }
    EXPECT_EQ(testing::read_to_end(local), "");
  }
}

TEST_F(RelayTest, RefusedUpgradeFailsAndLeavesNoSocket) {
  const std::string session = new_session();
  // Kept open through all the cases: it holds the controller role, which is what makes the second
  // controller a refusal.
  SessionRoute first = rt_.run(connect_relay(credentials(session, "controller")));
  struct Case {
    signaling::RelayCredentials credentials;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{url(), kHostToken, session, "controller"}, "the host's token as controller"},
      {{url(), kControllerToken, session, "controller"}, "a second controller"},
      {{url(), kControllerToken, std::string(32, '0'), "controller"}, "an unknown session"},
      {{url(), kHostToken, session, "viewer"}, "an unknown role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Measured per case with the first route still open, so its descriptors are in both counts and
    // cancel out.
    const std::size_t before = open_descriptors();
    try {
      rt_.run(connect_relay(c.credentials));
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_THAT(e.chain(), ::testing::HasSubstr("declined"));
    }
    // The double shares this process and closes its side a moment after answering.
    for (int i = 0; i < 500 && open_descriptors() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above polls up to 500 times at 10 ms, so a descriptor has about 5 s to go away
    // before it counts as leaked.
    EXPECT_EQ(open_descriptors(), before);
  }
  first.bridge.abort();
}

TEST_F(RelayTest, CertificatesThatDoNotVerifyFail) {
  struct Case {
    std::filesystem::path cert, key;
    std::string host;
  };
  for (const Case& c : {Case{ca_->rogue_cert, ca_->rogue_key, "127.0.0.1"},
                        Case{ca_->wronghost_cert, ca_->wronghost_key, "127.0.0.1"},
                        Case{ca_->wronghost_cert, ca_->wronghost_key, "localhost"}}) {
    SCOPED_TRACE(c.cert.filename().string() + " at " + c.host);
    // Each case needs a double of its own, since the fixture's presents the good certificate.
    SignalingDouble other(tls_options(c.cert, c.key));
    const std::string u = "wss://" + c.host + ":" + std::to_string(other.port()) + "/api/connections/tunnel";
    try {
      rt_.run(connect_relay({u, kControllerToken, "s", "controller"}));
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_THAT(e.chain(), ::testing::HasSubstr("certificate verify failed"));
    }
    // Verification fails during the TLS handshake, before the upgrade request is written, so the
    // token never leaves the client.
    EXPECT_TRUE(other.requests().empty());
  }
  // A host name is checked (and sent as SNI) like an address.
  const std::string session = new_session();
  signaling::RelayCredentials named = credentials(session, "controller");
  named.url = url("localhost");
  SessionRoute route = rt_.run(connect_relay(named));
  route.bridge.abort();
}

TEST_F(RelayTest, FaultsOfTheRelay) {
  // A ping changes nothing on the loopback stream.
  {
    const std::string session = new_session();
    // Queued before the route connects and good for one upgrade, so the controller's connection
    // takes it and the raw host's is unaffected.
    fault_next_upgrade("ping");
    SessionRoute route = rt_.run(connect_relay(credentials(session, "controller")));
    RawSide host = raw_host(session);
    tcp::socket local = testing::take_route(rt_, route);
    host.send("after the ping");
    EXPECT_EQ(testing::read_exactly(local, 14), "after the ping");
    route.bridge.abort();
  }
  // A text message or one over 65,536 bytes ends the bridge and the loopback stream.
  for (const std::string fault : {"text", "oversize"}) {
    SCOPED_TRACE(fault);
    const std::string session = new_session();
    fault_next_upgrade(fault);
    SessionRoute route = rt_.run(connect_relay(credentials(session, "controller")));
    // No host joins here; the message that ends the stream comes from the double itself.
    tcp::socket local = testing::take_route(rt_, route);
    EXPECT_EQ(testing::read_to_end(local), "");
    rt_.run(route.bridge.wait());
  }
  // Delayed answers and messages deliver intact bytes.
  {
    const std::string session = new_session();
    fault_next_upgrade("delay", 40);
    SessionRoute route = rt_.run(connect_relay(credentials(session, "controller")));
    RawSide host = raw_host(session);
    tcp::socket local = testing::take_route(rt_, route);
    const std::string data = testing::random_bytes(300000, 3);
    // Writes on its own thread while this one drains the host side; with 300,000 bytes, a write on
    // this thread could fill the buffers and block with nobody reading.
    std::thread writer = testing::write_then_end(local, data, false);
    std::string received;
    while (received.size() < data.size()) {
      boost::system::error_code ec;
      received += host.receive(ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    writer.join();
    EXPECT_EQ(received, data);
    route.bridge.abort();
  }
  // Cut mid-session: both loopback streams end.
  {
    const std::string session = new_session();
    fault_next_upgrade("close-mid");
    SessionRoute controller = rt_.run(connect_relay(credentials(session, "controller")));
    // The fault was used up by the controller's upgrade, so this one connects normally and still
    // has to end when the session is cut.
    SessionRoute host = rt_.run(connect_relay(credentials(session, "host")));
    tcp::socket a = testing::take_route(rt_, controller);
    tcp::socket b = testing::take_route(rt_, host);
    asio::write(a, asio::buffer(std::string("first")));
    EXPECT_LE(testing::read_to_end(a).size(), 0u);
    // "first" is 5 bytes. The cut may come before or after they are delivered, so anything from 0
    // to 5 is accepted.
    EXPECT_LE(testing::read_to_end(b).size(), 5u);
  }
}

// Takes as long as the whole connection deadline, 15 s, because the double never answers the
// upgrade.
TEST_F(RelayTest, SilentRelayFailsAtTheDeadline) {
  fault_next_upgrade("silence");
  try {
    rt_.run(connect_relay(credentials(new_session(), "controller")));
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "deadline has elapsed");
  }
}

TEST_F(RelayTest, TwoBridgesMoveManyBytesEachWayAtOnce) {
  const std::string session = new_session();
  SessionRoute controller = rt_.run(connect_relay(credentials(session, "controller")));
  SessionRoute host = rt_.run(connect_relay(credentials(session, "host")));
  tcp::socket a = testing::take_route(rt_, controller);
  tcp::socket b = testing::take_route(rt_, host);
  // 64 MiB, or 67,108,864 bytes, in each direction.
  const std::size_t size = std::size_t(64) << 20;
  // Different seeds give the two directions different data, so bytes sent back to their own sender
  // would be noticed.
  const std::string there = testing::random_bytes(size, 1);
  const std::string back = testing::random_bytes(size, 2);
  std::string at_host, at_controller;
  // The relay has no half-close: the end of either stream ends the route, so neither side ends
  // before it has read everything.
  std::thread ab = testing::write_then_end(a, there, false);
  std::thread ba = testing::write_then_end(b, back, false);
  // Both directions are written and read at the same time. Reading them one after the other could
  // stall the unread direction once its buffers were full.
  std::thread read_b([&] { at_host = testing::read_exactly(b, size); });
  at_controller = testing::read_exactly(a, size);
  read_b.join();
  ab.join();
  ba.join();
  // Comparing digests keeps a failure from printing 64 MiB of random bytes.
  EXPECT_EQ(testing::sha256(at_host), testing::sha256(there));
  EXPECT_EQ(testing::sha256(at_controller), testing::sha256(back));
  controller.bridge.abort();
  host.bridge.abort();
}

}  // namespace
}  // namespace loomview::routes
