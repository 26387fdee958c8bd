/*
 * Turns captured frames into video packets, either as a full keyframe or as a delta with just the
 * changed rectangles. A copy of the last encoded picture is kept and each new frame is compared
 * with it, so it must match what the receiver holds after the same packets. The public methods
 * choose the packet kind and fill in the header; the helpers compress the pixels and bring the
 * copy up to date. The zstd context and the scratch buffers are reused from frame to frame, so one
 * encoder serves one stream.
 */
#include "codec/screen_codec.h"

#include <cstring>

namespace loomview::codec {

ScreenEncoder::ScreenEncoder(std::uint64_t block_size, std::int32_t compression_level)
    : block_size_(block_size), compression_level_(compression_level), context_(make_compress_context()) {
  if (block_size == 0) throw Error("Screen encoder block size must be at least 1");
}

proto::VideoPacket ScreenEncoder::encode_frame(const capture::CapturedFrame& frame, bool force_keyframe) {
  // The first frame gets number 1. Counting comes before the checks, so a refused frame leaves a
  // gap in the numbers.
  const std::uint64_t frame_id = ++frame_counter_;
  // Sizes that a packet cannot describe, or a buffer shorter than its picture, would make the
  // packet lie or the row copies read past the buffer.
  if (frame.width > 0xFFFFFFFFu || frame.height > 0xFFFFFFFFu || frame.width * frame.height > kMaxFramePixels ||
      frame.data.size() != frame.width * frame.height * 4) {
    throw CodecError::invalid_packet("Frame does not match its dimensions");
  }
  proto::VideoPacket packet;
  packet.set_codec(kCodecZstdRgba);
  packet.set_frame_id(frame_id);
  packet.set_capture_timestamp(frame.timestamp_ms);
  packet.set_screen_width(static_cast<std::uint32_t>(frame.width));
  packet.set_screen_height(static_cast<std::uint32_t>(frame.height));

  // A delta needs a previous picture of the same size. The size is stored here because keyframe
  // does not do it, and delta and encode_unchanged read it later.
  if (force_keyframe || !has_previous_ || frame.width != width_ || frame.height != height_) {
    width_ = frame.width;
    height_ = frame.height;
    keyframe(frame, packet);
  } else if (frame_id % kKeyframeInterval == 0) {
    keyframe(frame, packet);
  } else {
    delta(frame, packet);
  }
  return packet;
}

proto::VideoPacket ScreenEncoder::encode_unchanged(std::uint64_t timestamp_ms, bool force_keyframe) {
  // Checked before counting, so a refused call does not move the periodic keyframe.
  if (!has_previous_) throw CodecError::invalid_packet("No previous frame to repeat");
  const std::uint64_t frame_id = ++frame_counter_;
  proto::VideoPacket packet;
  packet.set_codec(kCodecZstdRgba);
  packet.set_frame_id(frame_id);
  packet.set_capture_timestamp(timestamp_ms);
  packet.set_screen_width(static_cast<std::uint32_t>(width_));
  packet.set_screen_height(static_cast<std::uint32_t>(height_));
  // Same rule as in encode_frame. The size cannot differ, since the stored picture itself is
  // repeated.
  if (force_keyframe || frame_id % kKeyframeInterval == 0) {
    keyframe_of_previous(packet);
  } else {
    // A delta without rectangles, as encode_frame makes for an equal frame.
    packet.set_is_keyframe(false);
    packet.set_uncompressed_size(0);
  }
  return packet;
}

// Gives the packet that keyframe would give for an equal frame, but from the stored copy, which
// needs no update afterwards.
void ScreenEncoder::keyframe_of_previous(proto::VideoPacket& packet) {
  const std::size_t n =
      compress_into(context_.get(), compression_level_, previous_frame_.data(), previous_frame_.size(), compressed_);
  packet.set_is_keyframe(true);
  auto* rect = packet.add_dirty_rects();
  rect->set_x(0);
  rect->set_y(0);
  rect->set_width(static_cast<std::uint32_t>(width_));
  rect->set_height(static_cast<std::uint32_t>(height_));
  packet.set_data(compressed_.data(), n);
  packet.set_uncompressed_size(static_cast<std::uint32_t>(previous_frame_.size()));
}

void ScreenEncoder::keyframe(const capture::CapturedFrame& frame, proto::VideoPacket& packet) {
  const std::size_t n = compress_into(context_.get(), compression_level_, frame.data.data(), frame.data.size(), compressed_);
  // Done after compression, so a first keyframe that fails to compress does not count as a
  // previous picture.
  previous_frame_.assign(frame.data.begin(), frame.data.end());
  has_previous_ = true;
  packet.set_is_keyframe(true);
  auto* rect = packet.add_dirty_rects();
  rect->set_x(0);
  rect->set_y(0);
  rect->set_width(static_cast<std::uint32_t>(frame.width));
  rect->set_height(static_cast<std::uint32_t>(frame.height));
  packet.set_data(compressed_.data(), n);
  packet.set_uncompressed_size(static_cast<std::uint32_t>(frame.data.size()));
}

void ScreenEncoder::delta(const capture::CapturedFrame& frame, proto::VideoPacket& packet) {
  packet.set_is_keyframe(false);
  // Fills rects_ with the areas where the new frame differs from the stored one; an empty list
  // means an equal picture.
  capture::compute_dirty_rects(previous_frame_, frame.data, width_, height_, block_size_, rects_, block_marks_);
  if (rects_.empty()) {
    packet.set_uncompressed_size(0);
    return;
  }
  std::size_t total = 0;
  for (const auto& r : rects_) total += static_cast<std::size_t>(r.width) * r.height * 4;
  const std::size_t frame_row = width_ * 4;
  // Full-width rectangles of consecutive block rows are already laid out as the payload in the
  // frame itself (a scroll, a full change): compress them from there.
  bool contiguous = true;
  // For a picture 70 wide, rectangles of 70 x 32 at y = 0 and 70 x 8 at y = 32 pass: together they
  // are 11,200 bytes in one piece. A gap between rows or a narrower rectangle fails.
  for (std::size_t i = 0; i < rects_.size() && contiguous; ++i) {
    contiguous = rects_[i].x == 0 && rects_[i].width == width_ &&
                 (i == 0 || rects_[i].y == rects_[i - 1].y + rects_[i - 1].height);
  }
  // Valid as the payload only for the contiguous case; otherwise it is replaced below.
  const std::uint8_t* payload = frame.data.data() + static_cast<std::size_t>(rects_[0].y) * frame_row;
  if (!contiguous) {
    // The buffer only grows, so its size may exceed this payload; total says how much of it
    // counts.
    if (payload_.size() < total) payload_.resize(total);
    std::uint8_t* out = payload_.data();
    for (const auto& r : rects_) {
      const std::size_t row_bytes = static_cast<std::size_t>(r.width) * 4;
      const std::uint8_t* src = frame.data.data() + (static_cast<std::size_t>(r.y) * width_ + r.x) * 4;
      for (std::uint32_t row = 0; row < r.height; ++row) {
        std::memcpy(out, src, row_bytes);
        out += row_bytes;
        src += frame_row;
      }
    }
    payload = payload_.data();
  }
  // Comes before the stored picture is updated. If compression throws, the copy still shows the
  // last picture sent and the next delta includes these changes again.
  const std::size_t n = compress_into(context_.get(), compression_level_, payload, total, compressed_);

  // Outside the rectangles the two pictures are equal, so copying the rectangles makes the
  // previous picture this one.
  if (previous_frame_.size() != frame.data.size()) {
    previous_frame_.assign(frame.data.begin(), frame.data.end());
  } else {
    for (const auto& r : rects_) {
      const std::size_t row_bytes = static_cast<std::size_t>(r.width) * 4;
      // The same offset serves both buffers, because they have the same width and no padding
      // between rows.
      std::size_t offset = (static_cast<std::size_t>(r.y) * width_ + r.x) * 4;
      for (std::uint32_t row = 0; row < r.height; ++row, offset += frame_row) {
        std::memcpy(previous_frame_.data() + offset, frame.data.data() + offset, row_bytes);
      }
    }
  }
  // Must keep the order in which the payload was gathered, since the decoder hands out the bytes
  // rectangle by rectangle.
  for (const auto& r : rects_) {
    auto* rect = packet.add_dirty_rects();
    rect->set_x(r.x);
    rect->set_y(r.y);
    rect->set_width(r.width);
    rect->set_height(r.height);
  }
  // compressed_ is usually longer than its contents; only the first n bytes belong to this packet.
  packet.set_data(compressed_.data(), n);
  packet.set_uncompressed_size(static_cast<std::uint32_t>(total));
}

}  // namespace loomview::codec
