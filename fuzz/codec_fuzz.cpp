// Screen packets from a peer: the bytes are parsed as a VideoPacket and applied to a decoder that
// already holds a picture, so that delta paths are reached as well as keyframes.

#include "codec/screen_codec.h"

#include <cstdint>

namespace {

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

loomview::capture::CapturedFrame starting_picture() {
  loomview::capture::CapturedFrame frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.stride = kWidth * 4;
  frame.data.resize(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

// A delta without rectangles: the decoder answers with its picture unchanged.
loomview::proto::VideoPacket look() {
  loomview::proto::VideoPacket p;
  p.set_codec(loomview::codec::kCodecZstdRgba);
  p.set_screen_width(kWidth);
  p.set_screen_height(kHeight);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const loomview::capture::CapturedFrame picture = starting_picture();
  static const loomview::proto::VideoPacket keyframe = loomview::codec::ScreenEncoder().encode_frame(picture, true);
  static const loomview::proto::VideoPacket unchanged = look();

  loomview::proto::VideoPacket packet;
  if (!packet.ParseFromArray(data, static_cast<int>(size))) return 0;
  loomview::codec::ScreenDecoder decoder;
  decoder.apply(keyframe);
  try {
    const auto& result = decoder.apply(packet);
    if (result.data.size() != result.width * result.height * 4 || result.stride != result.width * 4) __builtin_trap();
  } catch (const loomview::codec::CodecError&) {
    // A refused packet leaves the picture as it was.
    if (decoder.apply(unchanged).data != picture.data) __builtin_trap();
  }
  return 0;
}
