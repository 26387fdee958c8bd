#pragma once

// TLS streams over TCP, both sides. The handshakes here carry no deadline: callers run them as
// timed steps (timed_steps.h).

#include "transport/tls_config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace loomview::transport {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Client handshake over a connected TCP stream with the server name TLS_SERVER_NAME (sent as SNI and
// matched against the certificate), whatever address the stream is connected to. Throws the
// handshake's error (net_error): kind certificate when the host is not the pinned one.
boost::asio::awaitable<TlsStream> transport_tls_connect(ClientConfig config, boost::asio::ip::tcp::socket tcp);

// Server handshake over an accepted TCP stream.
boost::asio::awaitable<TlsStream> transport_tls_accept(ServerConfig config, boost::asio::ip::tcp::socket tcp);

}  // namespace loomview::transport
