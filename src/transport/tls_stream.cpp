/*
 * Wraps a TCP socket in a TLS stream and runs the client or server handshake on it as a coroutine.
 * Handshake failures arrive as error codes and are thrown as Errors made by net_error; on success
 * the stream is returned to the caller.
 */
#include "transport/tls_stream.h"

#include "common/error.h"
#include "transport/tls_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <string>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TlsStream make_stream(tcp::socket tcp, const TlsConfig& config) {
  try {
    return TlsStream(std::move(tcp), config.context());
  } catch (const boost::system::system_error& e) {
    throw Error(NetErrorKind::io, e.code().message());
  }
}

}  // namespace

asio::awaitable<TlsStream> transport_tls_connect(ClientConfig config, tcp::socket tcp) {
  TlsStream stream = make_stream(std::move(tcp), *config);
  static const std::string server_name(TLS_SERVER_NAME);
  // The name travels in the client's first handshake message, so it must be set before
  // async_handshake.
  if (SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str()) != 1) {
    throw Error(NetErrorKind::tls, openssl_error_text("cannot set the server name"));
  }
  auto [ec] = co_await stream.async_handshake(TlsStream::client, asio::as_tuple(asio::use_awaitable));
  // The error code says only that verification failed; the verify result, read while the stream
  // still exists, adds the reason.
  if (ec) throw net_error(ec, SSL_get_verify_result(stream.native_handle()));
  co_return stream;
}

asio::awaitable<TlsStream> transport_tls_accept(ServerConfig config, tcp::socket tcp) {
  TlsStream stream = make_stream(std::move(tcp), *config);
  auto [ec] = co_await stream.async_handshake(TlsStream::server, asio::as_tuple(asio::use_awaitable));
  // The server asks for no client certificate, so there is no verify result to pass.
  if (ec) throw net_error(ec);
  co_return stream;
}

}  // namespace loomview::transport
