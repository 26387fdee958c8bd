/*
 * Runs the network steps of a session and the race that puts a deadline on them. A step such as
 * connect_tcp or accept_tls is a plain coroutine without a time limit; run_timed starts it beside
 * a timer and turns the outcome into a return, the step's own error or a time-out. Steps report
 * failure by throwing, while waits whose error code matters are awaited as tuples so that the code
 * can be inspected first.
 */
#include "transport/timed_steps.h"

#include "common/error.h"
#include "transport/frame_codec.h"
#include "transport/tls_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <exception>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Neither branch of the race throws, so the first to end wins and the other is cancelled.
asio::awaitable<void> capture_outcome(asio::awaitable<void> op, bool* finished, std::exception_ptr* error) {
  // The operator || is ended by a branch that returns, not by one that throws. If the error
  // escaped here, a step that failed at once would wait out the timer and be reported as a
  // time-out.
  try {
    co_await std::move(op);
    *finished = true;
  } catch (...) {
    *error = std::current_exception();
  }
}

asio::awaitable<void> expire(asio::steady_timer* timer) {
  // When the step wins, the timer is cancelled; as a tuple that arrives as an error code and not
  // as an exception.
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

[[noreturn]] void invalid_address(const char* text) { throw Error(NetErrorKind::io, text); }

std::uint16_t parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "80x", and the bound refuses 65536 and above. Port
  // 0 passes.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    invalid_address("invalid port value");
  }
  return static_cast<std::uint16_t>(value);
}

// An IPv4 "a.b.c.d:port" or "[v6]:port" text, which needs no lookup.
std::optional<tcp::endpoint> literal_endpoint(std::string_view address) {
  boost::system::error_code ec;
  if (address.size() > 2 && address.front() == '[') {
    auto close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" close is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6. A bad port after a valid address throws at once and does not fall through
    // to a lookup.
    auto ip = asio::ip::make_address_v6(std::string(address.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(ip, parse_port(address.substr(close + 2)));
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = asio::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, parse_port(address.substr(colon + 1)));
}

asio::awaitable<tcp::socket> connect_any(const std::string& address, const std::optional<tcp::endpoint>& local) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_endpoint(address)) {
    endpoints.push_back(*literal);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) invalid_address("invalid socket address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    // Called only for its check, so that a service name such as "http" is refused before any
    // lookup starts.
    parse_port(port);
    // Asio runs the system lookup on its own background thread; the coroutine waits for it.
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) throw net_error(ec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) invalid_address("could not resolve to any address");

  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    // Each attempt gets a new socket, as one whose connect failed cannot be relied on for another.
    tcp::socket socket(executor);
    if (local) {
      boost::system::error_code bind_ec;
      // Binding needs an open socket, and address reuse has to be set before the bind to have
      // effect. A failure here ends the whole call without trying the next address.
      socket.open(local->protocol(), bind_ec);
      if (!bind_ec) socket.set_option(tcp::socket::reuse_address(true), bind_ec);
      if (!bind_ec) socket.bind(*local, bind_ec);
      if (bind_ec) throw net_error(bind_ec);
    }
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return socket;
    last = ec;
    if (ec == asio::error::operation_aborted) break;  // the step was cancelled: try nothing more
  }
  // The list was not empty, so last holds the error of the latest attempt; earlier ones are
  // dropped.
  throw net_error(last);
}

}  // namespace

namespace detail {

asio::awaitable<void> run_timed(std::string label, std::chrono::steady_clock::duration duration,
                                asio::awaitable<void> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  bool finished = false;
  std::exception_ptr error;
  // The race returns only after both branches have ended, so the pointers to these locals stay
  // valid throughout.
  auto first = co_await (capture_outcome(std::move(op), &finished, &error) || expire(&timer));
  if (finished) co_return;
  // Testing finished first keeps a result that arrived as the timer fired. An error from a step
  // cancelled by the timer is dropped in favour of the time-out.
  if (first.index() == 1) throw Error(NetErrorKind::timed_out, label + " timed out");
  std::rethrow_exception(error);
}

}  // namespace detail

asio::awaitable<tcp::socket> connect_tcp(std::string address, std::optional<tcp::endpoint> local) {
  try {
    // The co_await inside the try is needed: returning the awaitable unawaited would let its
    // errors escape the wrapping below.
    co_return co_await connect_any(address, local);
  } catch (const Error& e) {
    throw Error(NetErrorKind::connect_failed, "Failed to connect to " + address, e);
  }
}

asio::awaitable<TlsStream> connect_tls(ClientConfig config, tcp::socket tcp) {
  co_return co_await transport_tls_connect(std::move(config), std::move(tcp));
}

// The listener is held by reference and must outlive the wait.
asio::awaitable<AcceptedConnection> accept_tcp_connection(tcp::acceptor& listener) {
  tcp::socket socket(listener.get_executor());
  tcp::endpoint peer;
  auto [ec] = co_await listener.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
  if (ec) throw net_error(ec);
  co_return AcceptedConnection{std::move(socket), peer};
}

asio::awaitable<TlsStream> accept_tls(ServerConfig config, tcp::socket tcp) {
  co_return co_await transport_tls_accept(std::move(config), std::move(tcp));
}

// Sets no deadline itself; the limit comes from wrapping the call in run_timed_step.
asio::awaitable<proto::SessionMessage> read_message_with_timeout(ByteStream& reader) {
  co_return co_await read_message(reader);
}

asio::awaitable<proto::VideoPacket> read_first_video_packet(ByteStream& reader) {
  // Ends only with a packet or an error from read_message, so a peer that sends other frames
  // forever is stopped by the caller's deadline alone.
  for (;;) {
    proto::SessionMessage message = co_await read_message(reader);
    if (message.has_video_packet()) co_return std::move(*message.mutable_video_packet());
  }
}

}  // namespace loomview::transport
