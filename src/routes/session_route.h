#pragma once

// What every route ends in: a listener on 127.0.0.1 with a port the system chose, to which the
// route's bridge task connects once, and the handle through which the owner aborts that task.
//
// Any local process can connect to a loopback listener, so "the first connection" is not
// necessarily the bridge. Each bridge therefore binds its socket to 127.0.0.1:0 before it
// connects, the route carries that source address, and owners accept through accept_bridge(),
// which closes every other peer and waits on.

#include "transport/tls_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace loomview::routes {

// Every deadline and cap of the routes. Only the host's wait for a peer may be shortened (tests
// pass it as an argument); the others are fixed.
struct RouteTimings {
  static constexpr std::chrono::seconds relay_connect{15};
  static constexpr std::chrono::seconds direct_candidates{3};
  static constexpr std::chrono::seconds host_peer_wait{60};
  static constexpr std::chrono::seconds host_verification{5};
  static constexpr std::size_t host_max_verifying = 8;
  static constexpr std::size_t host_max_accepted = 32;
  static constexpr std::size_t bridge_buffer_bytes = 8192;
  static constexpr std::size_t relay_read_bytes = 32768;
  static constexpr std::size_t relay_message_max = 65536;
};

// A spawned bridge: one task on a strand of its own. Copies share the task.
class BridgeTask {
 public:
  BridgeTask() = default;

  // Runs body as its own task; its outcome is discarded.
  static BridgeTask spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

  // From any thread; nothing happens once the task has ended (or for an empty handle).
  void abort() const;
  bool finished() const;
  // Waits until the task has ended (at once for an empty handle).
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct SessionRoute {
  boost::asio::ip::tcp::acceptor listener;
  BridgeTask bridge;
  // The address the bridge connects from.
  boost::asio::ip::tcp::endpoint bridge_source;
};

// 127.0.0.1:0, listening. Never SO_REUSEPORT, so a second bind of a port in use fails.
boost::asio::ip::tcp::acceptor bind_loopback_listener(const boost::asio::any_io_executor& executor);

// A socket bound to 127.0.0.1:0, not yet connected, and the address it is bound to.
struct BridgeSocket {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint source;
};
BridgeSocket bind_bridge_socket(const boost::asio::any_io_executor& executor);

// The listener's address as a bridge connects to it.
boost::asio::ip::tcp::endpoint listener_address(const boost::asio::ip::tcp::acceptor& listener);

// Accepts until a connection comes from source; every other peer is closed at once.
boost::asio::awaitable<boost::asio::ip::tcp::socket> accept_bridge(boost::asio::ip::tcp::acceptor& listener,
                                                                   boost::asio::ip::tcp::endpoint source);

// Copies both ways with 8,192-byte buffers in each direction. When one side reaches its end the
// other side's writing half is shut down and the other direction goes on until it ends too; an
// error in either direction ends both. Throws that error.
boost::asio::awaitable<void> copy_both_ways(boost::asio::ip::tcp::socket& a, boost::asio::ip::tcp::socket& b);
boost::asio::awaitable<void> copy_both_ways(boost::asio::ip::tcp::socket& a, transport::TlsStream& b);

// Sends the TLS close_notify without waiting for the peer's, so that the peer can go on sending:
// the TLS form of shutting down a writing half.
boost::asio::awaitable<void> shutdown_tls_send(transport::TlsStream& stream);

}  // namespace loomview::routes
