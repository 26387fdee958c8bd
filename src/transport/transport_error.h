#pragma once

// The error of a failed frame write or read. It is a loomview::Error whose kind is the variant, so a
// caller that only holds the Error still tells the variants apart with is(TransportErrorKind::...).

#include "common/error.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace loomview::transport {

enum class TransportErrorKind { Io, Decode, Encode, ConnectionClosed, MessageTooLarge };

class TransportError : public Error {
 public:
  // "I/O error: {}" with the error's own text.
  static TransportError io(boost::system::error_code error);
  // "Protobuf decode error: {}" / "Protobuf encode error: {}" with the codec's text.
  static TransportError decode(const Error& error);
  static TransportError encode(const Error& error);
  // "Connection closed".
  static TransportError connection_closed();
  // "Message exceeded maximum length ({} bytes)".
  static TransportError message_too_large(std::uint64_t length);

  TransportErrorKind variant() const { return variant_; }
  // The stream's error for Io, else empty.
  boost::system::error_code io_error() const { return io_error_; }
  // The offending length for MessageTooLarge, else 0.
  std::uint64_t length() const { return length_; }
  // The codec's text for Decode and Encode, else empty.
  const std::string& codec_text() const { return codec_text_; }

  // The debugging form: the variant's name and, except for ConnectionClosed, the carried value in
  // parentheses, e.g. "MessageTooLarge(67108865)".
  std::string debug_string() const;

 private:
  TransportError(TransportErrorKind variant, std::string display);

  TransportErrorKind variant_;
  boost::system::error_code io_error_;
  std::uint64_t length_ = 0;
  std::string codec_text_;
};

}  // namespace loomview::transport
