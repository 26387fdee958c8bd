#pragma once

// Kinds of the connection and TLS failures of this folder, and the one question callers ask of
// them: did the connection break (so another route may work), or did something else fail, such as
// a certificate that is not the pinned one?

#include "common/error.h"

#include <boost/system/error_code.hpp>

#include <string>

namespace loomview::transport {

enum class NetErrorKind {
  timed_out,           // a step's deadline passed, or the system reported a time-out
  connection_reset,
  connection_aborted,
  unexpected_eof,      // the peer went away part-way (TCP end or a TLS close without notify)
  certificate,         // the peer's certificate failed verification
  tls,                 // any other failure of the TLS library (protocol, unusable key or certificate)
  io,                  // any other I/O failure
  connect_failed,      // "Failed to connect to {}"; the reason is its cause
  cert_gen,            // "Certificate generation error: {}"
};

// True for a reset, an abort, a time-out or an unexpected end of the connection, looked for along
// the error's cause chain; false for every other failure, certificate failures included. A frame
// read's "Connection closed" counts; its "I/O error" is judged by the stream's error it carries
// (catch TransportError by reference so that it keeps it).
bool is_broken_connection(const Error& error);

// An Error for a failed socket or TLS operation: the library's own text, with its kind. For a
// certificate that fails verification, the verifier's reason is attached as the cause.
Error net_error(const boost::system::error_code& ec, long verify_result = 0);

// The text of the most recent OpenSSL error (and clears the queue); fallback when it is empty.
std::string openssl_error_text(const std::string& fallback = "unknown TLS library error");

}  // namespace loomview::transport
