/*
 * Turns video packets back into a full picture that is kept between calls. Each packet is checked
 * completely before the picture is touched: first its header and rectangles, then the length of
 * its decompressed payload. A keyframe replaces the picture and its size; a delta copies its
 * rectangles into it and therefore needs an earlier keyframe of the same size. A packet refused
 * with an error leaves the kept picture as it was.
 */
#include "codec/screen_codec.h"

#include <cstring>

namespace loomview::codec {

ScreenDecoder::ScreenDecoder() : context_(make_decompress_context()) {}

// Returns a copy of the picture; apply gives a reference whose contents change with later packets.
capture::CapturedFrame ScreenDecoder::decode_packet(const proto::VideoPacket& packet) { return apply(packet); }

const capture::CapturedFrame& ScreenDecoder::apply(const proto::VideoPacket& packet) {
  const std::uint64_t w = packet.screen_width();
  const std::uint64_t h = packet.screen_height();
  if (w * h == 0 || w * h > kMaxFramePixels) throw CodecError::invalid_packet("Invalid frame dimensions");
  if (packet.codec() != kCodecZstdRgba || static_cast<std::size_t>(packet.dirty_rects_size()) > kMaxDirtyRects) {
    throw CodecError::invalid_packet("Unsupported screen packet");
  }
  const std::uint64_t frame_bytes = w * h * 4;
  std::uint64_t total = 0;
  for (const auto& r : packet.dirty_rects()) {
    // Widened to 64 bits before adding, so a large x plus a width cannot wrap round to a small
    // value.
    if (r.width() == 0 || r.height() == 0 || std::uint64_t{r.x()} + r.width() > w ||
        std::uint64_t{r.y()} + r.height() > h) {
      throw CodecError::invalid_packet("Invalid dirty rectangle");
    }
    total += std::uint64_t{r.width()} * r.height() * 4;
    if (total > frame_bytes) throw CodecError::invalid_packet("Oversized screen patch");
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(packet.data().data());
  const std::size_t data_size = packet.data().size();

  if (packet.is_keyframe()) {
    // Decompresses into the spare buffer, so a corrupt keyframe cannot damage the current picture.
    const std::size_t n = decompress_into(context_.get(), data, data_size, frame_bytes, spare_);
    if (n != frame_bytes) throw CodecError::invalid_packet("Screen packet length mismatch");
    // The spare buffer may be longer than this frame, from an earlier larger one or from the extra
    // byte allowed for overlong payloads.
    spare_.resize(frame_bytes);
    // The old picture's memory becomes the next spare buffer.
    current_frame_.data.swap(spare_);
    current_frame_.width = w;
    current_frame_.height = h;
    current_frame_.stride = w * 4;
    current_frame_.timestamp_ms = packet.capture_timestamp();
    has_frame_ = true;
    return current_frame_;
  }

  if (packet.dirty_rects_size() == 0 || data_size == 0) {
    if (!has_frame_) throw CodecError::invalid_packet("Delta frame received before keyframe");
    return current_frame_;
  }
  const std::size_t n = decompress_into(context_.get(), data, data_size, total, payload_);
  if (n != total) throw CodecError::invalid_packet("Screen packet length mismatch");
  if (!has_frame_) throw CodecError::invalid_packet("Delta frame received before keyframe");
  if (current_frame_.width != w || current_frame_.height != h) {
    throw CodecError::dimension_mismatch(current_frame_.width, current_frame_.height, w, h);
  }
  const std::uint8_t* src = payload_.data();
  for (const auto& r : packet.dirty_rects()) {
    const std::size_t row_bytes = std::size_t{r.width()} * 4;
    // First byte of the rectangle: in a picture 70 wide, (64, 32) starts at (32 * 70 + 64) * 4 =
    // 9,216.
    std::uint8_t* dst = current_frame_.data.data() + (std::size_t{r.y()} * w + r.x()) * 4;
    for (std::uint32_t row = 0; row < r.height(); ++row) {
      std::memcpy(dst, src, row_bytes);
      // The payload holds the rows without gaps, in the order of the rectangles, while the target
      // skips a full picture row.
      src += row_bytes;
      dst += w * 4;
    }
  }
  current_frame_.timestamp_ms = packet.capture_timestamp();
  return current_frame_;
}

std::vector<std::uint8_t> decompress_payload(std::span<const std::uint8_t> compressed, std::size_t expected) {
  auto context = make_decompress_context();
  std::vector<std::uint8_t> out;
  const std::size_t n = decompress_into(context.get(), compressed.data(), compressed.size(), expected, out);
  if (n != expected) throw CodecError::invalid_packet("Screen packet length mismatch");
  out.resize(n);
  return out;
}

}  // namespace loomview::codec
