#include "transport/frame_codec.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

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
    // Each arena keeps what it was given, and a session's frames are decoded on whichever thread
    // of the run time resumes the reader: a few arenas keep that to a few frames in all.
    mallopt(M_ARENA_MAX, 4);
  });
}

FrameWriter::FrameWriter(StreamPtr writer) : writer_(std::move(writer)) { buffer_.reserve(kFrameWriterInitialCapacity); }

FrameWriter new_frame_writer(StreamPtr writer) { return FrameWriter(std::move(writer)); }

namespace {

// Screen packets from this size on are written around their data and read with the data straight
// into the message: at that size one copy of the payload costs more than the extra reads and parts.
constexpr std::size_t kBulkPayloadMin = 256 * 1024;
// The first read of a large frame, enough for the fields in front of a payload; more follows only
// when they are longer (a packet with many rectangles).
constexpr std::size_t kProbeBytes = 1024;
constexpr std::size_t kProbeMax = 1024 * 1024;
constexpr std::size_t kFillStep = 256 * 1024;

void put_length(std::uint8_t* at, std::uint64_t n) {
  at[0] = static_cast<std::uint8_t>(n >> 24);
  at[1] = static_cast<std::uint8_t>(n >> 16);
  at[2] = static_cast<std::uint8_t>(n >> 8);
  at[3] = static_cast<std::uint8_t>(n);
}

}  // namespace

asio::awaitable<void> write_message(FrameWriter& writer, const proto::SessionMessage& message) {
  auto& buffer = writer.buffer();
  buffer.clear();
  // The size is known before encoding, so an oversized message neither grows the buffer past the
  // limit nor reaches the encoder.
  const std::uint64_t expected = message.ByteSizeLong();
  if (expected > MAX_FRAME_LEN) throw TransportError::message_too_large(expected);
  // A large screen packet goes out as length and fields, then its data from the message itself,
  // then its last field: the same bytes without copying the data into the buffer.
  buffer.resize(4);
  std::size_t prefix_end = 0;
  std::span<const std::uint8_t> payload;
  if (expected >= kBulkPayloadMin && proto::encode_around_payload(message, kBulkPayloadMin, buffer, prefix_end, payload)) {
    put_length(buffer.data(), expected);
    const std::array<asio::const_buffer, 3> parts = {asio::buffer(buffer.data(), prefix_end),
                                                     asio::buffer(payload.data(), payload.size()),
                                                     asio::buffer(buffer.data() + prefix_end, buffer.size() - prefix_end)};
    const error_code ec = co_await writer.stream().write_parts(parts);
    if (ec) throw TransportError::io(ec);
    co_return;
  }
  buffer.clear();
  try {
    proto::encode_session_message(message, buffer);
  } catch (const Error& e) {
    buffer.clear();
    throw TransportError::encode(e);
  }
  const std::uint64_t n = buffer.size();
  if (n > MAX_FRAME_LEN) throw TransportError::message_too_large(n);
  std::array<std::uint8_t, 4> header{};
  put_length(header.data(), n);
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
  auto read_into = [&reader](std::uint8_t* at, std::size_t len) -> asio::awaitable<void> {
    if (len == 0) co_return;
    if (const error_code ec = co_await reader.read_exact(asio::buffer(at, len))) throw read_failure(ec);
  };
  auto decode = [](auto&&... parts) {
    try {
      return proto::decode_session_message(parts...);
    } catch (const Error& e) {
      throw TransportError::decode(e);
    }
  };

  std::size_t have = 0;
  if (n >= kBulkPayloadMin) {
    // Read the fields in front of the payload first, then the payload straight into the string
    // the message will own, then the rest.
    have = kProbeBytes;
    co_await read_into(body.data(), have);
    proto::BulkSpot spot;
    proto::BulkProbe probe;
    while ((probe = proto::find_bulk_payload(std::span(body.data(), have), n, kBulkPayloadMin, spot)) ==
               proto::BulkProbe::NeedMore &&
           have < kProbeMax) {
      const std::size_t more = std::min<std::size_t>(have * 4, n);
      co_await read_into(body.data() + have, more - have);
      have = more;
    }
    if (probe == proto::BulkProbe::Found) {
      const std::size_t payload_end = spot.offset + spot.length;
      const std::size_t early = std::min(have, payload_end) - spot.offset;  // payload bytes read with the probe
      std::string payload;
      payload.reserve(spot.length);
      payload.assign(reinterpret_cast<const char*>(body.data() + spot.offset), early);
      // A string cannot grow without filling; it grows one step at a time, so that the fill stays
      // in the cache for the read that overwrites it.
      while (payload.size() < spot.length) {
        const std::size_t at = payload.size();
        const std::size_t step = std::min(kFillStep, spot.length - at);
        payload.resize(at + step);
        co_await read_into(reinterpret_cast<std::uint8_t*>(payload.data()) + at, step);
      }
      // The tail goes right after the head in the body buffer.
      std::size_t tail_have = 0;
      if (have > payload_end) {
        tail_have = have - payload_end;
        std::memmove(body.data() + spot.offset, body.data() + payload_end, tail_have);
      }
      const std::size_t tail_len = n - payload_end;
      co_await read_into(body.data() + spot.offset + tail_have, tail_len - tail_have);
      co_return decode(std::span<const std::uint8_t>(body.data(), spot.offset), payload,
                       std::span<const std::uint8_t>(body.data() + spot.offset, tail_len));
    }
  }
  co_await read_into(body.data() + have, n - have);
  co_return decode(std::span<const std::uint8_t>(body.data(), n));
}

}  // namespace loomview::transport
