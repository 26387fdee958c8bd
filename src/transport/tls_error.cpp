/*
 * Turns Boost.Asio and OpenSSL failures into Errors with a NetErrorKind, and decides from such an
 * Error whether the connection broke. net_error does the sorting; is_broken_connection walks the
 * cause chain and calls net_error again for the error code held in a TransportError.
 */
#include "transport/tls_error.h"

#include "transport/transport_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;

bool broken_kind(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::timed_out:
    case NetErrorKind::connection_reset:
    case NetErrorKind::connection_aborted:
    case NetErrorKind::unexpected_eof:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_broken_connection(const Error& error) {
  // An Error with neither kind is passed over and its cause examined. connect_failed caused by
  // connection_reset gives true; connect_failed caused by certificate gives false at the second
  // link.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (auto kind = e->kind<TransportErrorKind>()) {
      if (*kind == TransportErrorKind::ConnectionClosed) return true;
      if (*kind != TransportErrorKind::Io) return false;
      // A frame read or write that failed beneath: the stream's own error decides.
      auto* transport = dynamic_cast<const TransportError*>(e);
      // The cast gives null if the error was copied into a plain Error, which counts as not
      // broken. The recursion ends because net_error yields only NetErrorKind values.
      return transport != nullptr && is_broken_connection(net_error(transport->io_error()));
    }
    if (auto kind = e->kind<NetErrorKind>()) {
      if (broken_kind(*kind)) return true;
      if (*kind != NetErrorKind::connect_failed) return false;
    }
  }
  return false;
}

Error net_error(const boost::system::error_code& ec, long verify_result) {
  std::string text = ec.message();
  if (ec == asio::error::connection_reset) return Error(NetErrorKind::connection_reset, text);
  if (ec == asio::error::connection_aborted) return Error(NetErrorKind::connection_aborted, text);
  if (ec == asio::error::timed_out) return Error(NetErrorKind::timed_out, text);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error(NetErrorKind::unexpected_eof, text);
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Error(NetErrorKind::unexpected_eof, text);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      // The default argument 0 equals X509_V_OK, so callers without a verify result get no cause
      // attached.
      if (verify_result != X509_V_OK) {
        return Error(NetErrorKind::certificate, text, Error(X509_verify_cert_error_string(verify_result)));
      }
      return Error(NetErrorKind::certificate, text);
    }
    return Error(NetErrorKind::tls, text);
  }
  return Error(NetErrorKind::io, text);
}

std::string openssl_error_text(const std::string& fallback) {
  // ERR_get_error removes the oldest entry first, so with three queued codes the loop ends holding
  // the third, the newest.
  unsigned long last = 0;
  while (unsigned long code = ERR_get_error()) last = code;
  if (last == 0) return fallback;
  if (const char* reason = ERR_reason_error_string(last)) return reason;
  // Used for codes without a reason text; the call cuts the text to fit and terminates it.
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

}  // namespace loomview::transport
