/*
 * Connects to a relay over a TLS WebSocket and presents it as a local TCP connection. The URL and
 * headers are checked first, then one deadline covers name lookup, TCP, TLS and the WebSocket
 * handshake, all on a strand. Once connected, a loopback listener and a bridge socket are made,
 * and a spawned task connects the two and copies bytes both ways. The caller gets the listener,
 * the task and the bridge's source endpoint, by which it can tell the bridge from another local
 * client. When either side ends, both connections are closed.
 */
#include "routes/relay_route.h"

#include "common/error.h"
#include "common/spawn.h"
#include "platform/public_roots.h"
#include "signaling/exchange.h"
#include "transport/frame_stream.h"
#include "transport/tls_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct RelayTarget {
  std::string host;         // without brackets
  // Decides three things later: whether a lookup is needed, whether the certificate is matched by
  // address or by name, and whether SNI is sent.
  bool ip_literal = false;
  std::string port;
  std::string host_header;  // as the URL writes host and port
  std::string target;       // path and query
};

// Splits the URL into what the socket, the certificate check and the HTTP request each need.
// Without a port it uses "443", and an empty path becomes "/", so path "/a" with query "b=1" gives
// the target "/a?b=1". An IPv6 host loses its brackets in host but keeps them in host_header. The
// scheme is not looked at here; the caller has already required it.
RelayTarget parse_relay_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error("Invalid relay URL", Error(parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  RelayTarget t;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.ip_literal = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.ip_literal = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      break;
    default:
      throw Error("Invalid relay URL", Error("unsupported host"));
  }
  if (t.host.empty()) throw Error("Invalid relay URL", Error("missing host"));
  t.port = u.has_port() ? std::string(u.port()) : "443";
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

// The public roots, the peer's chain and the URL's host checked; no client certificate.
ssl::context relay_tls_context() {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  platform::load_public_roots(SSL_CTX_get_cert_store(ctx));
  // Without SSL_VERIFY_PEER an OpenSSL client carries on with the handshake even when the chain
  // does not verify. The null callback leaves the verdict to OpenSSL's own checks.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

// Ties the certificate to the host in the URL; chain verification alone would accept a valid
// certificate issued for some other host. It must run before the TLS handshake, which sends the
// SNI name and does the matching.
void check_host_name(SSL* ssl_handle, const RelayTarget& target) {
  if (target.ip_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.host.c_str()) != 1) {
      throw Error("Cannot check the relay's address " + target.host);
    }
    return;  // no SNI for an address
  }
  if (SSL_set1_host(ssl_handle, target.host.c_str()) != 1 ||
      SSL_set_tlsext_host_name(ssl_handle, target.host.c_str()) != 1) {
    throw Error("Cannot check the relay's host name " + target.host);
  }
}

struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;
};

// Builds the fields that identify this client and its session to the relay. Each value is checked
// before any connection is made, since a line break inside one would start a new header line.
Headers relay_headers(const signaling::RelayCredentials& c) {
  Headers h;
  h.fields = {{"X-Zelvan-Client-Version", std::string(signaling::kClientVersion)},
              {"X-Zelvan-Platform", std::string(signaling::kClientPlatform)},
              {"X-Device-Token", c.token},
              {"X-Session-ID", c.session_id},
              {"X-Session-Role", c.role}};
  for (const auto& [name, value] : h.fields) {
    // The value itself never appears: it may be the token.
    if (!is_valid_header_value(value)) throw Error("Invalid relay header value for " + name);
  }
  return h;
}

// State shared with the deadline's handler, which closes whatever is in progress.
struct ConnectAttempt {
  explicit ConnectAttempt(const asio::any_io_executor& ex, ssl::context& tls) : resolver(ex), ws(ex, tls) {}
  tcp::resolver resolver;
  WsStream ws;
  // Set only by the deadline's handler. Closing the socket makes the pending step fail with an
  // ordinary error, and this flag is what lets the caller report a timeout instead.
  bool expired = false;
};

// Takes the attempt from name lookup to an open WebSocket, throwing at the first step that fails.
// It sets no time limit itself: the deadline's handler cancels the lookup or closes the socket
// under it.
asio::awaitable<void> open_websocket(std::shared_ptr<ConnectAttempt> a, RelayTarget target, Headers headers) {
  std::vector<tcp::endpoint> endpoints;
  if (target.ip_literal) {
    endpoints.emplace_back(asio::ip::make_address(target.host),
                           static_cast<unsigned short>(std::stoul(target.port)));
  } else {
    auto [ec, results] = co_await a->resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (ec) throw Error("Cannot resolve " + target.host, Error(ec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  auto& tcp_layer = beast::get_lowest_layer(a->ws);
  {
    // Given the whole list, the connect tries the endpoints in turn and fails only when none
    // accepts.
    auto [ec, ignored] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    if (ec) throw Error("Cannot connect to the relay", transport::net_error(ec));
  }
  transport::set_no_delay(tcp_layer.socket());
  check_host_name(a->ws.next_layer().native_handle(), target);
  {
    auto [ec] = co_await a->ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    // The verify result goes along with the error code, because the code alone does not say why a
    // certificate was refused.
    if (ec) throw transport::net_error(ec, SSL_get_verify_result(a->ws.next_layer().native_handle()));
  }
  // The decorator edits the upgrade request as it is built, so it has to be set before the
  // WebSocket handshake.
  a->ws.set_option(websocket::stream_base::decorator([fields = std::move(headers.fields)](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : fields) req.set(name, value);
  }));
  // A relay message above this limit makes the read fail, which ends the bridge, so the receive
  // buffer cannot grow without bound.
  a->ws.read_message_max(RouteTimings::relay_message_max);
  // Each write then goes out as a single frame rather than being split.
  a->ws.auto_fragment(false);
  a->ws.binary(true);
  auto [ec] = co_await a->ws.async_handshake(target.host_header, target.target, asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error(ec.message());
}

// Closes at the TCP level, with no TLS shutdown. Errors are ignored, so calling it again on closed
// sockets does no harm, and the bridge does so when it ends.
void close_all(tcp::socket& socket, WsStream& ws) {
  boost::system::error_code ignored;
  socket.close(ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Each direction's loop is one composed operation, so its steps after the first run as
// continuations on the thread that finished the step before (see copy_both_ways).

// TCP to relay: one read becomes one binary message, flushed at once.
struct TcpToRelayOp {
  tcp::socket& socket;
  WsStream& ws;
  // On the heap because the operation is moved into each handler: the bytes keep their address
  // while a read or write is using them.
  std::unique_ptr<std::vector<char>> buffer = std::make_unique<std::vector<char>>(RouteTimings::relay_read_bytes, 0);
  // Reads and writes complete through the same call, both with a byte count. Without this flag a
  // finished write of 100 bytes would look like a read of 100 and be sent again.
  bool sending = false;

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (sending) {
      sending = false;
      if (ec) return self.complete(ec);
    } else if (ec == asio::error::eof) {
      // End of file from the local side is a normal end, so it completes without an error.
      return self.complete({});
    } else if (ec) {
      return self.complete(ec);
    } else if (n > 0) {
      sending = true;
      return ws.async_write(asio::buffer(buffer->data(), n), std::move(self));
    }
    socket.async_read_some(asio::buffer(*buffer), std::move(self));
  }
};

// Relay to TCP: the bytes of each binary message in order; a close ends it normally. The flag
// tells a message of another kind.
struct RelayToTcpOp {
  WsStream& ws;
  tcp::socket& socket;
  std::unique_ptr<beast::flat_buffer> buffer = std::make_unique<beast::flat_buffer>();
  enum class Step { start, reading, writing } step = Step::start;

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    // The first call arrives with step at start and falls through to the read below. After that
    // the steps alternate, so a message is fully written to TCP before the next is read, and a
    // slow local reader holds back the relay.
    if (step == Step::reading) {
      if (ec == websocket::error::closed) return self.complete({}, false);
      if (ec) return self.complete(ec, false);
      // Pings and pongs never get here: the stream answers and drops them itself.
      if (!ws.got_binary()) return self.complete({}, true);
      step = Step::writing;
      return asio::async_write(socket, buffer->data(), std::move(self));
    }
    if (step == Step::writing) {
      if (ec) return self.complete(ec, false);
      // async_read appends to the buffer, so without emptying it the old message would be written
      // again in front of the next one.
      buffer->consume(buffer->size());
    }
    step = Step::reading;
    ws.async_read(*buffer, std::move(self));
  }
};

asio::awaitable<void> tcp_to_relay(tcp::socket& socket, WsStream& ws) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_compose<decltype(token), void(boost::system::error_code)>(TcpToRelayOp{socket, ws},
                                                                                           token, socket, ws);
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> relay_to_tcp(WsStream& ws, tcp::socket& socket) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec, non_binary] = co_await asio::async_compose<decltype(token), void(boost::system::error_code, bool)>(
      RelayToTcpOp{ws, socket}, token, ws, socket);
  if (ec) throw boost::system::system_error(ec);
  if (non_binary) throw Error(std::string(kRelayNonBinary));
}

// Whichever way a direction ends, it closes both connections, so the other direction stops where
// it stands; no close message is sent.
asio::awaitable<void> ending_both(asio::awaitable<void> direction, tcp::socket& socket, WsStream& ws) {
  // The error is swallowed because `||` waits for a success: if a failed direction threw, the
  // operator would go on waiting for the other one.
  try {
    co_await std::move(direction);
  } catch (...) {
    // Not reported: the session sees its stream end.
  }
  close_all(socket, ws);
}

asio::awaitable<void> relay_bridge_task(std::shared_ptr<ConnectAttempt> attempt, BridgeSocket bridge, tcp::endpoint to) {
  WsStream& ws = attempt->ws;
  // The socket was bound beforehand, so the source endpoint given to the caller is the one this
  // connection comes from.
  auto [ec] = co_await bridge.socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  transport::set_no_delay(bridge.socket);
  try {
    // The first direction to finish cancels the other, and the operator returns only when both are
    // done, so the references to the socket and the stream stay valid throughout.
    co_await (ending_both(tcp_to_relay(bridge.socket, ws), bridge.socket, ws) ||
              ending_both(relay_to_tcp(ws, bridge.socket), bridge.socket, ws));
  } catch (...) {
  }
  close_all(bridge.socket, ws);
}

asio::awaitable<SessionRoute> connect_relay_on_strand(signaling::RelayCredentials credentials,
                                                     asio::any_io_executor outer) {
  // Refused before anything is parsed or sent, so the token never leaves over an unencrypted
  // connection. The comparison is case-sensitive.
  if (credentials.url.rfind("wss://", 0) != 0) throw Error(std::string(kRelayNeedsWss));
  RelayTarget target = parse_relay_url(credentials.url);
  Headers headers = relay_headers(credentials);

  const auto executor = co_await asio::this_coro::executor;
  auto tls = std::make_shared<ssl::context>(relay_tls_context());
  auto attempt = std::make_shared<ConnectAttempt>(executor, *tls);
  asio::steady_timer deadline(executor, RouteTimings::relay_connect);
  // The handler holds its own reference to the attempt, which therefore outlives an early exit
  // from this coroutine. Cancelling the timer also calls it, with an error, and then it does
  // nothing.
  deadline.async_wait([attempt](boost::system::error_code ec) {
    if (ec) return;
    attempt->expired = true;
    attempt->resolver.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(attempt->ws).socket().close(ignored);
  });
  std::exception_ptr failure;
  try {
    co_await open_websocket(attempt, std::move(target), std::move(headers));
  } catch (...) {
    // Kept rather than thrown on, so that the timer is cancelled on both paths and an expired
    // deadline takes precedence over the error it caused.
    failure = std::current_exception();
  }
  deadline.cancel();
  if (attempt->expired) throw Error(transport::NetErrorKind::timed_out, std::string(kDeadlineElapsed));
  if (failure) std::rethrow_exception(failure);

  // Made only after the relay has accepted, so a failed connection leaves no listener behind. The
  // listener, the bridge socket and the task all use the caller's executor, not the connecting
  // strand.
  tcp::acceptor listener = bind_loopback_listener(outer);
  const tcp::endpoint address = listener_address(listener);
  BridgeSocket bridge = bind_bridge_socket(outer);
  // Copied out now because bridge is moved into the task below, while the caller still needs its
  // source.
  const tcp::endpoint source = bridge.source;
  // The TLS context lives as long as the stream that uses it.
  auto body = [](std::shared_ptr<ssl::context> keep, std::shared_ptr<ConnectAttempt> a, BridgeSocket b,
                 tcp::endpoint to) -> asio::awaitable<void> {
    (void)keep;
    co_await relay_bridge_task(std::move(a), std::move(b), to);
  };
  BridgeTask task = BridgeTask::spawn(outer, body(tls, std::move(attempt), std::move(bridge), address));
  co_return SessionRoute{std::move(listener), std::move(task), source};
}

}  // namespace

// Accepts tab and everything from 32 up except 127, so carriage return (13) and line feed (10) are
// refused. An empty value passes.
bool is_valid_header_value(std::string_view value) {
  // Read as unsigned char: where char is signed, bytes from 128 up would be negative and fail the
  // test against 32.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 32 || c == 127) return false;
  }
  return true;
}

asio::awaitable<SessionRoute> connect_relay(signaling::RelayCredentials credentials) {
  // The deadline's handler and the connection steps take turns on one strand.
  const auto outer = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(outer);
  // The strand's coroutine returns nothing, so the route comes back through this reference; it
  // stays valid because this frame waits for that coroutine.
  std::optional<SessionRoute> route;
  auto body = [](signaling::RelayCredentials c, asio::any_io_executor ex,
                 std::optional<SessionRoute>& out) -> asio::awaitable<void> {
    out.emplace(co_await connect_relay_on_strand(std::move(c), std::move(ex)));
  };
  co_await run_on_strand(strand, body(std::move(credentials), outer, route));
  co_return std::move(*route);
}

}  // namespace loomview::routes
