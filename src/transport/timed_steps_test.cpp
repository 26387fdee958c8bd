/*
 * Drives the timed steps over real loopback sockets and checks which error a caller sees. The
 * first tests race small coroutines and then real steps against a short deadline, with a peer that
 * connects or accepts but never sends what the step waits for. The later ones cover the outcomes
 * that are not time-outs: frames skipped on the way to a video packet, a peer that closes, and
 * addresses that connect or fail. Client and server share one io_context and mostly one thread of
 * control, so the blocking socket calls in the setup rely on the kernel's listen queue to complete
 * a connect before the accept.
 */
#include "transport/timed_steps.h"

#include "common/error.h"
#include "transport/frame_codec.h"
#include "transport/tls_error.h"
#include "transport/tls_test_support.h"
#include "transport/transport_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run;

// Stands in for the real deadlines of 15 to 60 seconds; the tests borrow only the labels from the
// step constants.
constexpr auto kShort = 150ms;

// Returns the error text of a step that is expected to time out. The cause must be null, because a
// time-out replaces the cancelled step's own error and does not wrap it. A call that succeeds
// yields a text that matches no label.
std::string short_label_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    EXPECT_EQ(e.cause(), nullptr);
    return e.chain();
  }
  return "<no error>";
}

// The wait can be cancelled, so a test that abandons a 10 second sleep does not sit through it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The io_context is declared first because the listener is built on it and has to be destroyed
// before it. Port 0 lets the system pick a free port, which port() then reads back.
struct Loopback {
  asio::io_context io;
  tcp::acceptor listener{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port() const { return listener.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
};

TEST(RunTimedStep, ValueErrorAndTimeOut) {
  asio::io_context io;
  auto value = []() -> asio::awaitable<int> { co_return 7; };
  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // error is raised when the operation is awaited and not when it is called.
  auto failing = []() -> asio::awaitable<int> {
    throw Error(NetErrorKind::io, "boom");
    co_return 0;
  };
  auto silent = []() -> asio::awaitable<int> {
    co_await sleep_for(10s);
    co_return 1;
  };
  EXPECT_EQ(run(io, run_timed_step("Step", 5s, value())), 7);
  // An operation that has finished wins even against a deadline that is already due.
  EXPECT_EQ(run(io, run_timed_step("Step", 0s, value())), 7);
  // The operation's own error passes unchanged, long before its deadline.
  try {
    run(io, run_timed_step("Step", 30s, failing()));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "boom");
    EXPECT_TRUE(e.is(NetErrorKind::io));
  }
  try {
    // The label views a complete string literal, so its data is null-terminated and converts to a
    // string whole.
    run(io, run_timed_step(kConnectingToHost.label.data(), kShort, silent()));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "Connecting to host timed out");
    EXPECT_TRUE(e.is(NetErrorKind::timed_out));
    // A time-out counts as a broken connection, unlike the failed connects in the last test.
    EXPECT_TRUE(is_broken_connection(e));
  }
}

TEST(TimedSteps, EachStepFailsWithItsLabelWhenThePeerStaysSilent) {
  SelfSignedIdentity host = generate_self_signed_identity();
  ServerConfig server = server_config_from_identity(host);
  ClientConfig client = client_config_for_host(host.cert_der);

  // Nobody connects.
  {
    Loopback net;
    EXPECT_EQ(short_label_error([&] {
                run(net.io, run_timed_step(std::string(kWaitingForApprovedController.label), kShort,
                                           accept_tcp_connection(net.listener)));
              }),
              "Waiting for approved controller timed out");
  }
  // The host accepts TCP but never answers the client's hello.
  {
    Loopback net;
    // Declared outside the coroutine so that the accepted connection stays open; if it closed, the
    // client would see the end of the stream and not a silent host.
    tcp::socket held(net.io);
    EXPECT_EQ(short_label_error([&] {
                run(net.io, [&]() -> asio::awaitable<void> {
                  tcp::socket socket = co_await connect_tcp(net.address());
                  // The connect has already completed through the listen queue, so this blocking
                  // accept returns at once.
                  net.listener.accept(held);
                  co_await run_timed_step(std::string(kVerifyingHost.label), kShort,
                                          connect_tls(client, std::move(socket)));
                }());
              }),
              "Verifying encrypted host connection timed out");
  }
  // The controller opens TCP and sends nothing; the abandoned handshake closes its stream.
  {
    Loopback net;
    tcp::socket controller(net.io);
    // Completes without an accept, since the kernel finishes the TCP handshake for a listening
    // socket.
    controller.connect(net.listener.local_endpoint());
    EXPECT_EQ(short_label_error([&] {
                run(net.io, [&]() -> asio::awaitable<void> {
                  auto accepted = co_await accept_tcp_connection(net.listener);
                  EXPECT_EQ(accepted.peer, controller.local_endpoint());
                  co_await run_timed_step(std::string(kVerifyingController.label), kShort,
                                          accept_tls(server, std::move(accepted.socket)));
                }());
              }),
              "Verifying encrypted controller connection timed out");
    char byte;
    boost::system::error_code ec;
    // Blocks until the server side closes. The controller has sent nothing, so the close arrives
    // as a plain end of file with no byte before it.
    asio::read(controller, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  // The host never sends its challenge; then one that sends only control messages.
  for (auto step : {kWaitingForHostAuthentication, kWaitingForFirstScreenFrame}) {
    SCOPED_TRACE(step.label);
    Loopback net;
    tcp::socket peer(net.io);
    peer.connect(net.listener.local_endpoint());
    tcp::socket mine = net.listener.accept();
    StreamPtr stream = make_tcp_stream(std::move(mine));
    // The writer takes over the peer socket and keeps it open for the whole block, even in the
    // round that writes nothing.
    FrameWriter writer = new_frame_writer(make_tcp_stream(std::move(peer)));
    EXPECT_EQ(short_label_error([&] {
                run(net.io, [&]() -> asio::awaitable<void> {
                  if (step.label == kWaitingForHostAuthentication.label) {
                    co_await run_timed_step(std::string(step.label), kShort, read_message_with_timeout(*stream));
                  } else {
                    // Both pings are on their way before the step starts, so the reader has frames
                    // to drop and then waits for more. One timer covers the whole search, so
                    // dropped frames do not extend the deadline.
                    co_await write_message(writer, proto::control_message(proto::ControlCommand::Ping));
                    co_await write_message(writer, proto::control_message(proto::ControlCommand::Ping));
                    co_await run_timed_step(std::string(step.label), kShort, read_first_video_packet(*stream));
                  }
                }());
              }),
              std::string(step.label) + " timed out");
  }
}

TEST(TimedSteps, ConnectTimesOutAgainstAFullBacklog) {
  // A listener whose accept queue is full drops further connection attempts, so connect waits.
  asio::io_context io;
  tcp::acceptor listener(io);
  listener.open(tcp::v4());
  listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen(0);
  std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  std::vector<tcp::socket> fillers;
  EXPECT_EQ(short_label_error([&] {
              run(io, [&]() -> asio::awaitable<void> {
                // Three attempts are more than a queue of length 0 takes, so the connect under
                // test finds it full. They are started and not awaited, as some of them may never
                // complete.
                for (int i = 0; i < 3; ++i) {
                  fillers.emplace_back(io);
                  fillers.back().async_connect(listener.local_endpoint(), [](boost::system::error_code) {});
                }
                // The error is kept until the sockets are closed. Closing cancels the pending
                // connects, which would otherwise remain as outstanding work on the io_context.
                std::exception_ptr failure;
                try {
                  co_await run_timed_step(std::string(kConnectingToHost.label), kShort, connect_tcp(address));
                } catch (...) {
                  failure = std::current_exception();
                }
                for (auto& f : fillers) f.close();
                listener.close();
                if (failure) std::rethrow_exception(failure);
              }());
            }),
            "Connecting to host timed out");
}

TEST(TimedSteps, FirstVideoPacketIsReturnedAfterOtherFrames) {
  Loopback net;
  tcp::socket peer(net.io);
  peer.connect(net.listener.local_endpoint());
  StreamPtr stream = make_tcp_stream(net.listener.accept());
  FrameWriter writer = new_frame_writer(make_tcp_stream(std::move(peer)));
  proto::SessionMessage video;
  video.set_type(proto::kTypeVideoPacket);
  video.mutable_video_packet()->set_frame_id(42);
  proto::SessionMessage second_video = video;
  second_video.mutable_video_packet()->set_frame_id(43);
  // A message with no payload at all, which the video read has to skip like any other frame.
  proto::SessionMessage empty;
  // Four frames go out in order: ping, empty, packet 42, packet 43. The first read takes the ping,
  // the video read drops the empty frame and returns 42, and 43 stays in the stream.
  auto [first, next] = run(net.io, [&]() -> asio::awaitable<std::pair<proto::SessionMessage, proto::VideoPacket>> {
    co_await write_message(writer, proto::control_message(proto::ControlCommand::Ping));
    co_await write_message(writer, empty);
    co_await write_message(writer, video);
    co_await write_message(writer, second_video);
    // The first read takes whatever comes; the video read skips to the packet and stops there.
    auto message = co_await run_timed_step(std::string(kWaitingForHostAuthentication.label), 5s,
                                           read_message_with_timeout(*stream));
    auto packet = co_await run_timed_step(std::string(kWaitingForFirstScreenFrame.label), 5s,
                                          read_first_video_packet(*stream));
    co_return std::pair{message, packet};
  }());
  EXPECT_TRUE(first.has_control());
  EXPECT_EQ(next.frame_id(), 42u);
  // Reading 43 here shows that the video read took nothing beyond the packet it returned.
  proto::SessionMessage after = run(net.io, read_message_with_timeout(*stream));
  EXPECT_EQ(after.video_packet().frame_id(), 43u);
}

TEST(TimedSteps, ClosedPeerDuringReadIsABrokenConnection) {
  Loopback net;
  tcp::socket peer(net.io);
  peer.connect(net.listener.local_endpoint());
  StreamPtr stream = make_tcp_stream(net.listener.accept());
  // Closed before the read starts, so the read fails right away and its own error comes through
  // instead of a time-out after 5 seconds.
  peer.close();
  try {
    run(net.io, run_timed_step(std::string(kWaitingForAuthenticationResponse.label), 5s,
                               read_message_with_timeout(*stream)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "Connection closed");
    EXPECT_TRUE(e.is(TransportErrorKind::ConnectionClosed));
    EXPECT_TRUE(is_broken_connection(e));
  }
}

TEST(ConnectTcp, AddressesAndFailures) {
  Loopback net;
  // A literal address, and a name whose addresses are tried in order until one takes it.
  for (std::string address : {net.address(), "localhost:" + std::to_string(net.port())}) {
    SCOPED_TRACE(address);
    tcp::socket socket = run(net.io, connect_tcp(address));
    EXPECT_EQ(socket.remote_endpoint(), net.listener.local_endpoint());
    // Takes the connection off the queue, so the next round starts with an empty one.
    net.listener.accept().close();
  }
  // Read before the close, since a closed listener has no local endpoint to ask. Nothing listens
  // on the port afterwards, which gives the refused case.
  unsigned short closed_port = net.port();
  net.listener.close();
  struct Case {
    std::string address;
    std::string cause;
  };
  // Only the first case reaches the network. 99999 is above 65535, the bare address has no colon
  // to split at, and "http" is not a number, so these three fail while the text is parsed.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closed_port), "Connection refused"},
      {"127.0.0.1:99999", "invalid port value"},
      {"127.0.0.1", "invalid socket address"},
      {"localhost:http", "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    try {
      run(net.io, connect_tcp(c.address));
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to connect to " + c.address);
      EXPECT_TRUE(e.is(NetErrorKind::connect_failed));
      // Stops the test here on a null cause, because the next line dereferences it.
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.cause()->message(), c.cause);
      EXPECT_FALSE(is_broken_connection(e));
    }
  }
}

}  // namespace
}  // namespace loomview::transport
