/*
 * Builds transport errors through one factory per kind and renders them for debugging. Each
 * factory formats the display text for the Error base and, where there is a detail, stores it in a
 * field of its own; debug_string picks the field that belongs to the kind.
 */
#include "transport/transport_error.h"

#include <fmt/format.h>

namespace loomview::transport {

TransportError::TransportError(TransportErrorKind variant, std::string display)
    : Error(variant, std::move(display)), variant_(variant) {}

TransportError TransportError::io(boost::system::error_code error) {
  TransportError e(TransportErrorKind::Io, fmt::format("I/O error: {}", error.message()));
  // The original code is kept because is_broken_connection judges an Io error by it: a stored
  // connection reset counts as broken, which the formatted text could not tell.
  e.io_error_ = error;
  return e;
}

TransportError TransportError::decode(const Error& error) {
  TransportError e(TransportErrorKind::Decode, fmt::format("Protobuf decode error: {}", error.message()));
  // Stored without the prefix: for the codec text "bad tag" the message is "Protobuf decode error:
  // bad tag" and debug_string gives "Decode(bad tag)".
  e.codec_text_ = error.message();
  return e;
}

TransportError TransportError::encode(const Error& error) {
  TransportError e(TransportErrorKind::Encode, fmt::format("Protobuf encode error: {}", error.message()));
  e.codec_text_ = error.message();
  return e;
}

TransportError TransportError::connection_closed() {
  return TransportError(TransportErrorKind::ConnectionClosed, "Connection closed");
}

TransportError TransportError::message_too_large(std::uint64_t length) {
  TransportError e(TransportErrorKind::MessageTooLarge, fmt::format("Message exceeded maximum length ({} bytes)", length));
  // For a length of 5000 the message names 5000 bytes and debug_string gives
  // "MessageTooLarge(5000)".
  e.length_ = length;
  return e;
}

std::string TransportError::debug_string() const {
  switch (variant_) {
    case TransportErrorKind::Io: return fmt::format("Io({})", io_error_.message());
    case TransportErrorKind::Decode: return fmt::format("Decode({})", codec_text_);
    case TransportErrorKind::Encode: return fmt::format("Encode({})", codec_text_);
    case TransportErrorKind::ConnectionClosed: return "ConnectionClosed";
    case TransportErrorKind::MessageTooLarge: return fmt::format("MessageTooLarge({})", length_);
  }
  // Reached only by a value that matches none of the cases above.
  return "?";
}

}  // namespace loomview::transport
