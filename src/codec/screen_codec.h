#pragma once

// Screen packets of codec 4: zstd-compressed RGBA rows. A keyframe carries the whole picture; a
// delta carries the rows of the rectangles that changed since the previous packet.

#include "capture/captured_frame.h"
#include "capture/dirty_rects.h"
#include "codec/codec_error.h"
#include "codec/zstd_context.h"
#include "proto/session_message.h"

#include <cstdint>
#include <span>
#include <vector>

namespace loomview::codec {

inline constexpr std::int32_t kCodecZstdRgba = 4;
inline constexpr std::uint64_t kKeyframeInterval = 120;
inline constexpr std::uint64_t kMaxFramePixels = 0x4000000;
inline constexpr std::size_t kMaxDirtyRects = 65536;
inline constexpr std::uint64_t kHostBlockSize = 32;
inline constexpr std::int32_t kHostCompressionLevel = 1;

// One per connection's screen stream; used by one thread.
class ScreenEncoder {
 public:
  // Throws loomview::Error for a block size of 0.
  explicit ScreenEncoder(std::uint64_t block_size = kHostBlockSize, std::int32_t compression_level = kHostCompressionLevel);

  // The packet for the next frame: a keyframe when forced, first, after a size change and on
  // every 120th call; else a delta, without data when nothing changed. Throws CodecError.
  proto::VideoPacket encode_frame(const capture::CapturedFrame& frame, bool force_keyframe);
  // The packet for a frame known to equal the previous one, taken at timestamp_ms: the same bytes
  // as encode_frame of that frame, without the frame. Throws CodecError before any frame.
  proto::VideoPacket encode_unchanged(std::uint64_t timestamp_ms, bool force_keyframe);
  bool has_previous() const noexcept { return has_previous_; }

  std::uint64_t frame_counter() const noexcept { return frame_counter_; }
  std::uint64_t width() const noexcept { return width_; }
  std::uint64_t height() const noexcept { return height_; }

 private:
  void keyframe(const capture::CapturedFrame& frame, proto::VideoPacket& packet);
  void keyframe_of_previous(proto::VideoPacket& packet);
  void delta(const capture::CapturedFrame& frame, proto::VideoPacket& packet);

  std::vector<std::uint8_t> previous_frame_;
  bool has_previous_ = false;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t frame_counter_ = 0;
  std::uint64_t block_size_;
  std::int32_t compression_level_;
  CompressContext context_;
  // Reused between frames.
  std::vector<capture::DirtyRect> rects_;
  std::vector<std::uint8_t> block_marks_;
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> compressed_;
};

// One per controller session; takes packets from the peer, checks them fully before it allocates
// or copies anything, and keeps the latest whole picture. Used by one thread.
class ScreenDecoder {
 public:
  ScreenDecoder();

  // Applies the packet and returns a copy of the whole current picture. A packet that fails a
  // check leaves the picture untouched. Throws CodecError.
  capture::CapturedFrame decode_packet(const proto::VideoPacket& packet);
  // The same without the copy: the reference stays valid until the next call.
  const capture::CapturedFrame& apply(const proto::VideoPacket& packet);

  bool has_frame() const noexcept { return has_frame_; }

 private:
  capture::CapturedFrame current_frame_;
  bool has_frame_ = false;
  DecompressContext context_;
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> spare_;
};

// The payload of exactly expected bytes from one or more zstd frames. Throws CodecError:
// DecompressionError for corrupt or truncated data, InvalidPacket "Screen packet length mismatch"
// for any other length.
std::vector<std::uint8_t> decompress_payload(std::span<const std::uint8_t> compressed, std::size_t expected);

}  // namespace loomview::codec
