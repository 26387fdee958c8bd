/*
 * Runs whole controller sessions against a scripted host, or against a bare TCP acceptor where the
 * peer has to hang up or stay silent, and compares how each session ends with an expected text.
 * run() drives one session on its own io_context and turns the outcome into a string;
 * headless_to() supplies options that point at a fake host and keep the waits short. The cases go
 * from the authentication exchange through frame limits, TLS pinning and a cut handshake to an
 * early stop. Two smaller tests exercise until_stopped and the loopback check without a host.
 */
#include "controller/controller_session.h"

#include "common/log.h"
#include "tests/support/fake_host/fake_host.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace loomview::controller {
namespace {

namespace asio = boost::asio;
using loomview::testing::FakeHost;
using loomview::testing::FakeHostScript;
using namespace std::chrono_literals;

// Runs a controller session to its end; returns the error's chain, or "" on success.
std::string run(ControllerOptions options) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, run_controller(std::move(options)), asio::use_future);
  // Blocks on this thread until the io_context has no work left, so the future is ready when get()
  // is called below. A session that left an operation pending would hang the test here.
  io.run();
  try {
    fut.get();
    return "";
  } catch (const Error& e) {
    return e.chain();
  }
}

ControllerOptions headless_to(const FakeHost& host) {
  ControllerOptions o;
  o.address = host.address();
  o.headless = true;
  o.password = "secret";
  // Short deadlines let the silent-host case reach its timeout in a fraction of a second.
  o.deadlines.first_message = 300ms;
  o.deadlines.auth_result = 300ms;
  return o;
}

TEST(ControllerSession, FailureTextsOfTheAuthenticationExchange) {
  struct Case {
    const char* name;
    FakeHostScript script;
    std::string expected;
  };
  proto::AuthResult wrong;
  wrong.set_error_message("Invalid password");
  proto::AuthResult locked;
  locked.set_error_message("Too many failed attempts");
  // The opening stays at the script's default here, so the verdict comes as the answer to the
  // client's response. The lockout script sends its verdict as the opening instead, which is why
  // the two expected texts differ: "Authentication rejected" against "Connection rejected".
  FakeHostScript challenge_then_wrong;
  challenge_then_wrong.verdict = wrong;
  FakeHostScript refused;
  refused.opening = FakeHostScript::Opening::refuse_at_once;
  refused.verdict = locked;
  FakeHostScript stray;
  stray.opening = FakeHostScript::Opening::stray_message;
  FakeHostScript stray_reply;
  stray_reply.reply_with_stray_message = true;
  FakeHostScript silent;
  silent.opening = FakeHostScript::Opening::silence;
  FakeHostScript closes;
  closes.opening = FakeHostScript::Opening::stray_message;
  const Case cases[] = {
      {"wrong password", challenge_then_wrong, "Authentication rejected by Host: Invalid password"},
      {"lockout", refused, "Connection rejected by Host: Too many failed attempts"},
      {"stray first message", stray, "Unexpected initial message from Host"},
      {"stray reply", stray_reply, "Expected AuthResult message"},
      {"silent host", silent, "Waiting for host authentication timed out"},
  };
  for (const auto& c : cases) {
    FakeHost host(c.script);
    EXPECT_EQ(run(headless_to(host)), c.expected) << c.name;
  }
}

TEST(ControllerSession, ResponseCarriesThePasswordAndIgnoresTheChallenge) {
  // The non-ASCII password must arrive with its bytes unchanged, and a missing password must still
  // produce a response, with an empty tag.
  for (std::optional<std::string> password : {std::optional<std::string>("pässword"), std::optional<std::string>()}) {
    FakeHostScript script;
    script.verdict = testing::admitting_verdict();
    FakeHost host(script);
    auto options = headless_to(host);
    options.password = password;
    // The session's own result is not looked at; this test is about what the host received.
    run(std::move(options));
    auto response = host.wait_for_response();
    // ASSERT leaves the test at once, so the lines below never dereference an empty response.
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->type(), 2);
    EXPECT_EQ(response->sequence(), 1u);
    EXPECT_EQ(response->timestamp(), 0u);
    EXPECT_EQ(response->auth_response().auth_tag(), password.value_or(""));
    EXPECT_TRUE(response->auth_response().client_ephemeral().empty());
  }
}

TEST(ControllerSession, HeadlessCountsFramesAndLogsStatistics) {
  struct Case {
    std::optional<std::uint64_t> max_frames;
    int packets;
    std::size_t stats_lines;
    std::string result;
  };
  // The frame limit is tested after a frame is counted, so a limit of 0 still ends on the first
  // frame (1 >= 0) and logs no statistics. With 30 of 40 packets, frame 30 logs the one line and
  // ends the run. Without a limit, frame 30 logs, frame 31 passes, and the host's close then gives
  // the error.
  const Case cases[] = {
      {0, 3, 0, ""},
      {30, 40, 1, ""},
      {std::nullopt, 31, 1, "Remote connection closed or was interrupted"},
  };
  for (const auto& c : cases) {
    FakeHostScript script;
    script.opening = FakeHostScript::Opening::admit_at_once;
    script.verdict = testing::admitting_verdict();
    script.screen_packets = c.packets;
    // Messages without a video packet must be skipped and not counted as frames.
    script.control_messages_before_screen = 2;
    // Without a limit only the host's close can end the session; with one, the connection stays
    // open so that the limit is what ends it.
    script.close_after_script = !c.max_frames.has_value();
    FakeHost host(script);
    log::Capture logs;
    auto options = headless_to(host);
    options.max_frames = c.max_frames;
    EXPECT_EQ(run(std::move(options)), c.result);
    EXPECT_EQ(logs.count_containing("Received "), c.stats_lines);
    EXPECT_TRUE(logs.contains("Connected without challenge. Session ID: sess-42"));
    // An unlimited run ends in a throw before the closing log line, so these two lines are
    // expected only with a limit.
    if (c.max_frames) {
      EXPECT_EQ(logs.count("Reached requested max frames (" + std::to_string(*c.max_frames) +
                           "), benchmark complete."),
                1u);
      EXPECT_EQ(logs.count("Controller closed"), 1u);
    }
    if (c.stats_lines > 0) {
      EXPECT_TRUE(logs.contains("frames (64x48) |"));
    }
  }
}

TEST(ControllerSession, PinnedTlsConnectsAndAnotherCertificateFails) {
  auto identity = transport::generate_self_signed_identity();
  auto other = transport::generate_self_signed_identity();
  for (bool pinned_right : {true, false}) {
    FakeHostScript script;
    script.opening = FakeHostScript::Opening::admit_at_once;
    script.verdict = testing::admitting_verdict();
    script.screen_packets = 1;
    // The host presents the same certificate in both rounds; only the one the client pins changes.
    script.tls = transport::server_config_from_identity(identity);
    FakeHost host(script);
    auto options = headless_to(host);
    options.max_frames = 1;
    options.tls = transport::client_config_for_host(pinned_right ? identity.cert_der : other.cert_der);
    auto result = run(std::move(options));
    if (pinned_right) {
      EXPECT_EQ(result, "");
    } else {
      EXPECT_NE(result, "");
      // A session that merely ran into a deadline would also give a non-empty result, so a timeout
      // is ruled out as the reason.
      EXPECT_EQ(result.find("timed out"), std::string::npos) << result;
    }
  }
}

// A route that goes away while the TLS handshake runs (a relay cut after the client's hello): the
// result says the connection closed, not the TLS library's own term for it.
TEST(ControllerSession, ConnectionClosedDuringTheTlsHandshake) {
  auto identity = transport::generate_self_signed_identity();
  asio::io_context peer_io;
  // Port 0 lets the system pick a free port, read back below for the address. The acceptor listens
  // from its construction, so the client may connect before the thread reaches accept().
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread peer([&] {
    auto socket = acceptor.accept();
    char hello[4096];
    boost::system::error_code ec;
    // One read waits for the start of the handshake; the socket then goes out of scope and closes.
    // The error code overload keeps a read error from throwing out of the thread, which would
    // terminate the process.
    socket.read_some(asio::buffer(hello), ec);
  });
  ControllerOptions options;
  options.address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  options.headless = true;
  options.tls = transport::client_config_for_host(identity.cert_der);
  EXPECT_EQ(run(std::move(options)), kClosedDuringTlsHandshake);
  peer.join();
}

TEST(ControllerSession, LoopbackAddresses) {
  EXPECT_TRUE(is_loopback_address("127.0.0.1:9000"));
  EXPECT_TRUE(is_loopback_address("[::1]:9000"));
  EXPECT_TRUE(is_loopback_address("localhost:9000"));
  EXPECT_FALSE(is_loopback_address("10.1.2.3:9000"));
  EXPECT_FALSE(is_loopback_address("example.test:9000"));
}

}  // namespace
}  // namespace loomview::controller

namespace loomview::controller {
namespace {

// A step raced against a stop: its value, its own error, or none once the stop came first (the
// cancellation it then ends with is no error).
TEST(ControllerSession, UntilStoppedGivesTheValueTheErrorOrNone) {
  struct Case {
    const char* what;
    bool fire_first;
    std::function<asio::awaitable<proto::VideoPacket>(asio::steady_timer&)> step;
    std::string outcome;
  } cases[] = {
      {"value", false, [](asio::steady_timer&) -> asio::awaitable<proto::VideoPacket> {
         proto::VideoPacket p;
         p.set_frame_id(7);
         co_return p;
       }, "frame 7"},
      {"error", false, [](asio::steady_timer&) -> asio::awaitable<proto::VideoPacket> {
         // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
         // the error is raised when the step is awaited and not when it is called.
         throw Error("Waiting for first screen frame timed out");
         co_return proto::VideoPacket{};
       }, "Waiting for first screen frame timed out"},
      {"stopped", true, [](asio::steady_timer& never) -> asio::awaitable<proto::VideoPacket> {
         co_await never.async_wait(asio::use_awaitable);
         co_return proto::VideoPacket{};
       }, "none"},
  };
  for (auto& c : cases) {
    asio::io_context io;
    // The timer would run for an hour, so in the "stopped" case io.run() returns promptly only if
    // the stop cancels the wait.
    asio::steady_timer never(io, std::chrono::hours(1));
    OneShot stop;
    if (c.fire_first) stop.fire();
    auto fut = asio::co_spawn(io, until_stopped(c.step(never), stop), asio::use_future);
    io.run();
    std::string got;
    try {
      const auto packet = fut.get();
      got = packet ? "frame " + std::to_string(packet->frame_id()) : "none";
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.outcome) << c.what;
  }
}

// A viewer session stopped while it waits for the host's first message ends at once and without
// an error, as the user's Disconnect would end it.
TEST(ControllerSession, AStopWhileConnectingEndsTheSessionWithoutAnError) {
  asio::io_context server_io;
  asio::ip::tcp::acceptor silent(server_io, {asio::ip::address_v4::loopback(), 0});
  // Declared outside the thread so the accepted connection stays open and silent until the test
  // ends; a close would end the session for another reason.
  asio::ip::tcp::socket taken(server_io);
  std::thread server([&] { silent.accept(taken); });
  ControllerOptions o;
  o.address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  OneShot stop;
  // The session gets a copy, and firing the original below must reach it, so copies of a OneShot
  // have to share one state.
  o.stop = stop;
  std::thread stopper([&] {
    server.join();  // the controller is connected and waits for the host to speak
    stop.fire();
  });
  EXPECT_EQ(run(std::move(o)), "");
  stopper.join();
}

}  // namespace
}  // namespace loomview::controller
