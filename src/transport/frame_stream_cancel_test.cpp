#include "transport/frame_stream.h"
#include "transport/host_identity.h"
#include "transport/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kRounds = 200;
constexpr std::size_t kPeerBytes = 300;
constexpr std::size_t kChunk = 256 * 1024;

asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The far end, on a run time of its own: sends bytes 0, 1, 2, ... one at a time (each its own TLS
// record), and drains whatever arrives below TLS, slowly enough that big writes block.
struct Peer {
  asio::io_context io;
  tcp::socket raw{io};
  std::optional<TlsStream> tls;

  tcp::socket& socket() { return tls ? tls->next_layer() : raw; }

  asio::awaitable<void> send_counter() {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < kPeerBytes; ++i) {
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      if (tls) {
        co_await asio::async_write(*tls, asio::buffer(&byte, 1), asio::use_awaitable);
      } else {
        co_await asio::async_write(raw, asio::buffer(&byte, 1), asio::use_awaitable);
      }
      co_await pause(std::chrono::microseconds(random() % 3000));
    }
  }

  asio::awaitable<void> drain() {
    std::vector<std::uint8_t> sink(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await pause(200us);
    }
  }
};

// Connects ours (on io) to the peer, over TLS when asked.
StreamPtr connect_pair(asio::thread_pool& io, Peer& peer, bool with_tls) {
  tcp::acceptor acceptor(peer.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket ours(io);
  ours.connect(acceptor.local_endpoint());
  peer.raw = acceptor.accept();
  if (!with_tls) return make_tcp_stream(std::move(ours));

  const auto identity = generate_self_signed_identity();
  auto accepted = asio::co_spawn(
      peer.io,
      [&]() -> asio::awaitable<void> {
        peer.tls.emplace(co_await transport_tls_accept(server_config_from_identity(identity), std::move(peer.raw)));
      },
      asio::use_future);
  auto connected = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<StreamPtr> {
        co_return make_tls_stream(
            co_await transport_tls_connect(client_config_for_host(identity.cert_der), std::move(ours)));
      },
      asio::use_future);
  std::thread peer_thread([&] { peer.io.run(); });
  peer_thread.join();
  peer.io.restart();
  accepted.get();
  return connected.get();
}

// Each round races a one-byte read and a big write, both outstanding at once, against their own
// timers, from a strand of a multi-threaded run time other than the stream's. A read either
// delivers its byte or takes none, so the peer's counter arrives whole and in order; a write that
// is cancelled only leaves the far end out of step, which the peer does not look at.
TEST(FrameStreamCancel, BlockedReadsAndWritesAreCancelledManyTimesOverTcpAndTls) {
  for (const bool with_tls : {false, true}) {
    SCOPED_TRACE(with_tls ? "TLS" : "TCP");
    asio::thread_pool io(4);
    Peer peer;
    StreamPtr stream = connect_pair(io, peer, with_tls);

    asio::co_spawn(peer.io, peer.send_counter(), asio::detached);
    asio::co_spawn(peer.io, peer.drain(), asio::detached);
    std::thread peer_thread([&] { peer.io.run(); });

    std::vector<std::uint8_t> received;
    const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    auto rounds = asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          std::mt19937 random(with_tls ? 2 : 1);
          auto read_one = [&]() -> asio::awaitable<void> {
            std::uint8_t byte = 0;
            const auto ec = co_await stream->read_exact(asio::buffer(&byte, 1));
            if (!ec) {
              received.push_back(byte);
            } else {
              EXPECT_EQ(ec, asio::error::operation_aborted);
            }
          };
          auto write_chunk = [&]() -> asio::awaitable<void> {
            const std::uint8_t header[4] = {0, 4, 0, 0};
            const auto ec = co_await stream->write_all({asio::buffer(header), asio::buffer(chunk)});
            if (ec) EXPECT_EQ(ec, asio::error::operation_aborted);
          };
          for (int round = 0; round < kRounds; ++round) {
            const auto read_limit = std::chrono::microseconds(random() % 2500);
            const auto write_limit = std::chrono::microseconds(random() % 2500);
            co_await ((read_one() || pause(read_limit)) && (write_chunk() || pause(write_limit)));
          }
          // Uncancelled now: the rest of the counter.
          while (received.size() < kPeerBytes) co_await read_one();
        },
        asio::use_future);
    ASSERT_EQ(rounds.wait_for(120s), std::future_status::ready);
    rounds.get();

    ASSERT_EQ(received.size(), kPeerBytes);
    for (std::size_t i = 0; i < kPeerBytes; ++i) ASSERT_EQ(received[i], static_cast<std::uint8_t>(i)) << "byte " << i;

    // Closing our end ends the peer's drain.
    stream.reset();
    peer_thread.join();
    io.join();
  }
}

}  // namespace
}  // namespace loomview::transport
