#pragma once

// Frames: a 32-bit big-endian body length, then exactly one encoded SessionMessage. Nothing else is
// on the stream between frames.

#include "proto/session_message.h"
#include "transport/frame_stream.h"
#include "transport/transport_error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loomview::transport {

// Inclusive: a body of exactly this many bytes is a valid frame.
inline constexpr std::uint64_t MAX_FRAME_LEN = 67'108'864;
inline constexpr std::size_t kFrameWriterInitialCapacity = 65'536;

// The writing side of one stream with its reusable encode buffer. One write_message at a time.
class FrameWriter {
 public:
  explicit FrameWriter(StreamPtr writer);
  FrameWriter(FrameWriter&&) noexcept = default;
  FrameWriter& operator=(FrameWriter&&) noexcept = default;
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  ByteStream& stream() const { return *writer_; }
  const proto::ByteBuffer& buffer() const { return buffer_; }
  proto::ByteBuffer& buffer() { return buffer_; }

 private:
  StreamPtr writer_;
  proto::ByteBuffer buffer_;  // cleared before every message, never shrunk
};

// A writer whose buffer is empty with a capacity of kFrameWriterInitialCapacity bytes.
FrameWriter new_frame_writer(StreamPtr writer);

// Writes one frame. Throws TransportError: Encode or MessageTooLarge with nothing written (the stream
// stays in step), Io when the stream fails (out of step).
boost::asio::awaitable<void> write_message(FrameWriter& writer, const proto::SessionMessage& message);

// Keeps the large blocks of frame buffers and decoded payloads with the process between frames instead
// of handing them back to the kernel after each one (which costs page faults and zero-filling on the
// next frame). Process-wide; the first call sets the allocator's thresholds, later calls do nothing.
void keep_frame_buffers_resident();

// Reads exactly one frame and decodes it, into the stream's read buffer (no copy before decoding). Throws TransportError: ConnectionClosed when the stream ends
// at any point of the frame, MessageTooLarge before any body byte is read or allocated (out of step),
// Decode after the whole frame was consumed (still in step), Io for any other stream error.
boost::asio::awaitable<proto::SessionMessage> read_message(ByteStream& reader);

}  // namespace loomview::transport
