#include "transport/frame_codec.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <malloc.h>

#include <array>
#include <mutex>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A stream that ends inside a frame, or a layer below reporting a lost peer as an unexpected end
// (TLS without close_notify), means the peer went away.
TransportError read_failure(error_code ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return TransportError::connection_closed();
  return TransportError::io(ec);
}

}  // namespace

void keep_frame_buffers_resident() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Blocks up to 32 MiB (glibc's largest threshold) come from the heap rather than from a fresh
    // mapping, and up to 128 MiB of free heap stay mapped: a 1080p screen packet is about 8 MiB.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
  });
}

FrameWriter::FrameWriter(StreamPtr writer) : writer_(std::move(writer)) { buffer_.reserve(kFrameWriterInitialCapacity); }

FrameWriter new_frame_writer(StreamPtr writer) { return FrameWriter(std::move(writer)); }

asio::awaitable<void> write_message(FrameWriter& writer, const proto::SessionMessage& message) {
  auto& buffer = writer.buffer();
  buffer.clear();
  // The size is known before encoding, so an oversized message neither grows the buffer past the
  // limit nor reaches the encoder.
  const std::uint64_t expected = message.ByteSizeLong();
  if (expected > MAX_FRAME_LEN) throw TransportError::message_too_large(expected);
  try {
    proto::encode_session_message(message, buffer);
  } catch (const Error& e) {
    buffer.clear();
    throw TransportError::encode(e);
  }
  const std::uint64_t n = buffer.size();
  if (n > MAX_FRAME_LEN) throw TransportError::message_too_large(n);
  const std::array<std::uint8_t, 4> header = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n)};
  // Length and body in one gather write: the same bytes, but never a lone 4-byte segment.
  const error_code ec = co_await writer.stream().write_all({asio::buffer(header), asio::buffer(buffer)});
  if (ec) throw TransportError::io(ec);
}

asio::awaitable<proto::SessionMessage> read_message(ByteStream& reader) {
  std::array<std::uint8_t, 4> header{};
  if (const error_code ec = co_await reader.read_exact(asio::buffer(header))) throw read_failure(ec);
  const std::uint32_t n = (static_cast<std::uint32_t>(header[0]) << 24) | (static_cast<std::uint32_t>(header[1]) << 16) |
                          (static_cast<std::uint32_t>(header[2]) << 8) | static_cast<std::uint32_t>(header[3]);
  if (n > MAX_FRAME_LEN) throw TransportError::message_too_large(n);
  auto& body = reader.read_buffer();
  body.clear();  // nothing to keep when it grows
  body.resize(n);
  if (n > 0) {
    if (const error_code ec = co_await reader.read_exact(asio::buffer(body.data(), n))) throw read_failure(ec);
  }
  try {
    co_return proto::decode_session_message(std::span<const std::uint8_t>(body.data(), n));
  } catch (const Error& e) {
    throw TransportError::decode(e);
  }
}

}  // namespace loomview::transport
