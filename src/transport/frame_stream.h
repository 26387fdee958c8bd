#pragma once

// The byte stream that frames travel on, seen through one small interface so that session code is
// the same over plain TCP, TLS over TCP and the loopback socket of a relay bridge.
//
// A stream is shared by its two halves (a FrameWriter and a reader) through a shared_ptr. The rule
// for using the halves at the same time: at most one read and one write may be outstanding at once,
// from any threads of the run time. Each adapter serialises the work of both halves on its own
// strand, so a TLS stream (whose engine state is shared by reads and writes and is not thread-safe)
// never sees a read and a write run concurrently on two threads; neither half is ever held across a
// suspension of the other.

#include "proto/session_message.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <memory>
#include <span>

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace loomview::transport {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads exactly buffer.size() bytes. End of stream before that gives boost::asio::error::eof;
  // cancellation gives operation_aborted. Never throws for stream errors.
  virtual boost::asio::awaitable<boost::system::error_code> read_exact(boost::asio::mutable_buffer buffer) = 0;

  // Writes both buffers completely as one gather write, then flushes. Never throws for stream errors.
  virtual boost::asio::awaitable<boost::system::error_code> write_all(
      std::array<boost::asio::const_buffer, 2> buffers) = 0;

  // Writes the parts completely, in order, as one gather write, then flushes. Adapters write them
  // as they are; the default joins them and calls write_all.
  virtual boost::asio::awaitable<boost::system::error_code> write_parts(std::span<const boost::asio::const_buffer> parts);

  // The reading half's body buffer, reused by every read_message on this stream (one at a time):
  // it grows to the largest frame read and keeps that capacity.
  proto::ByteBuffer& read_buffer() { return read_buffer_; }

 private:
  proto::ByteBuffer read_buffer_;
};

using StreamPtr = std::shared_ptr<ByteStream>;

// Turns Nagle's algorithm off so that no frame waits for an acknowledgement. Errors are ignored: the
// bytes on the wire are the same either way.
void set_no_delay(boost::asio::ip::tcp::socket& socket);

// Adapters; both set TCP_NODELAY on the socket.
StreamPtr make_tcp_stream(boost::asio::ip::tcp::socket socket);
StreamPtr make_tls_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream);

}  // namespace loomview::transport
