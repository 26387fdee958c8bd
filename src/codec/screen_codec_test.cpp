/*
 * Checks the screen encoder and decoder against each other and one at a time. Hand-built protobuf
 * packets drive the decoder into each refusal it is tested for, while captured frames go through
 * the encoder to see when it sends keyframes and which bytes a delta carries. A randomised test
 * joins both halves over the serialized packet and compares whole pictures. The encoder and
 * decoder objects keep state between calls, so the order of calls within a test matters: the frame
 * number decides the periodic keyframes, and a delta builds on the picture left by the packets
 * before it.
 */
#include "codec/screen_codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

namespace loomview::codec {
namespace {

using capture::CapturedFrame;

CapturedFrame solid(std::uint64_t w, std::uint64_t h, std::uint8_t value, std::uint64_t ts = 0) {
  CapturedFrame f = capture::rgba_frame(w, h, value);
  f.timestamp_ms = ts;
  return f;
}

// Makes one complete zstd frame. The buffer starts at the worst-case size, so it must be cut to
// the written length: leftover zero bytes would follow the frame as input that is not zstd.
std::string zstd(const std::vector<std::uint8_t>& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  out.resize(n);
  return out;
}

// Builds a packet that the decoder accepts as it stands. The rectangle's x and y and the capture
// timestamp stay unset and so read as 0, which the timestamp check in a later test relies on.
proto::VideoPacket keyframe_packet(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  proto::VideoPacket p;
  p.set_codec(4);
  p.set_is_keyframe(true);
  p.set_screen_width(w);
  p.set_screen_height(h);
  auto* r = p.add_dirty_rects();
  r->set_width(w);
  r->set_height(h);
  p.set_data(zstd(std::vector<std::uint8_t>(std::size_t{w} * h * 4, value)));
  return p;
}

void add_rect(proto::VideoPacket& p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  auto* r = p.add_dirty_rects();
  r->set_x(x);
  r->set_y(y);
  r->set_width(w);
  r->set_height(h);
}

// The frame number alone triggers the periodic keyframe, so calls 120 and 240 send the full
// picture although nothing changed. Any other repeat is a delta without rectangles or data.
TEST(ScreenEncoderTest, KeyframesFirstOnEvery120thCallAndOnSizeChange) {
  ScreenEncoder encoder(32, 1);
  const auto frame = solid(64, 48, 7, 1234);
  const auto first = encoder.encode_frame(frame, false);
  EXPECT_TRUE(first.is_keyframe());
  EXPECT_EQ(first.frame_id(), 1u);
  EXPECT_EQ(first.codec(), 4);
  EXPECT_EQ(first.capture_timestamp(), 1234u);
  EXPECT_EQ(first.screen_width(), 64u);
  ASSERT_EQ(first.dirty_rects_size(), 1);
  EXPECT_EQ(first.dirty_rects(0).width(), 64u);
  EXPECT_EQ(first.dirty_rects(0).height(), 48u);
  EXPECT_EQ(first.uncompressed_size(), 64u * 48 * 4);

  // Call 1 was made above. Running to 241 also shows that the encoder goes back to deltas after
  // the second refresh.
  for (std::uint64_t call = 2; call <= 241; ++call) {
    const auto packet = encoder.encode_frame(frame, false);
    EXPECT_EQ(packet.frame_id(), call);
    const bool refresh = call == 120 || call == 240;
    EXPECT_EQ(packet.is_keyframe(), refresh) << call;
    if (!refresh) {
      EXPECT_EQ(packet.dirty_rects_size(), 0);
      EXPECT_TRUE(packet.data().empty());
      EXPECT_EQ(packet.uncompressed_size(), 0u);
    }
  }
  // Calls 242 to 244: the width drops from 64 to 32, which needs a keyframe; then one is forced at
  // the same size; then an equal frame is a delta again.
  EXPECT_TRUE(encoder.encode_frame(solid(32, 48, 7), false).is_keyframe());
  EXPECT_TRUE(encoder.encode_frame(solid(32, 48, 7), true).is_keyframe());
  EXPECT_FALSE(encoder.encode_frame(solid(32, 48, 7), false).is_keyframe());
}

TEST(ScreenEncoderTest, DeltaCarriesTheRowsOfEachRectangle) {
  ScreenEncoder encoder;
  auto frame = solid(70, 40, 0);
  encoder.encode_frame(frame, false);
  // Changes the first byte of pixel (69, 35). With 32-pixel blocks it lies in block column 2 and
  // block row 1, which starts at (64, 32). The picture ends at 70 x 40, so the block is clipped to
  // 6 x 8.
  frame.data[(35 * 70 + 69) * 4] = 9;  // last column, last block row
  const auto packet = encoder.encode_frame(frame, false);
  ASSERT_EQ(packet.dirty_rects_size(), 1);
  EXPECT_EQ(packet.dirty_rects(0).x(), 64u);
  EXPECT_EQ(packet.dirty_rects(0).y(), 32u);
  EXPECT_EQ(packet.dirty_rects(0).width(), 6u);
  EXPECT_EQ(packet.dirty_rects(0).height(), 8u);
  EXPECT_EQ(packet.uncompressed_size(), 6u * 8 * 4);
  const auto payload = decompress_payload(
      {reinterpret_cast<const std::uint8_t*>(packet.data().data()), packet.data().size()}, 6 * 8 * 4);
  std::vector<std::uint8_t> expected(6 * 8 * 4, 0);
  // In the payload the rectangle's rows are packed without the rest of the picture: row 35 - 32 =
  // 3 and column 69 - 64 = 5 of a 6-pixel row, which is byte (3 * 6 + 5) * 4 = 92 of 192.
  expected[(3 * 6 + 5) * 4] = 9;
  EXPECT_EQ(payload, expected);
}

TEST(ScreenEncoderTest, RefusesFramesThatDoNotMatchTheirSizeAndBlockSizeZero) {
  EXPECT_THROW(ScreenEncoder(0, 1), Error);
  ScreenEncoder encoder;
  auto frame = solid(10, 10, 1);
  frame.data.pop_back();
  EXPECT_THROW(encoder.encode_frame(frame, false), CodecError);
  // encode_frame counts before it checks the frame, so a refused frame still uses up a number.
  EXPECT_EQ(encoder.frame_counter(), 1u);
}

TEST(ScreenEncoderTest, AnUnchangedFrameHasTheBytesOfEncodingTheSameFrameAgain) {
  ScreenEncoder unchanged;
  // Unlike encode_frame, encode_unchanged looks for a previous picture before it counts, so the
  // counter stays at 0 here.
  EXPECT_THROW(unchanged.encode_unchanged(1, false), CodecError);
  EXPECT_EQ(unchanged.frame_counter(), 0u);

  // Both encoders see the same stream; the second is told "unchanged" wherever the picture did not
  // change, across two 120th-frame keyframes, forced keyframes and a change in between.
  ScreenEncoder reference;
  auto picture = solid(70, 40, 3);
  for (std::uint64_t call = 1; call <= 250; ++call) {
    if (call == 60) picture.data[(35 * 70 + 69) * 4] = 9;
    picture.timestamp_ms = 1000 + call;
    const bool force = call == 1 || call == 77;
    // Call 1 has no picture to repeat and call 60 brings the change; both must go through
    // encode_frame. The changed pixel stays in the picture afterwards, so later keyframes must
    // contain it.
    const bool same = call > 1 && call != 60;
    const auto want = reference.encode_frame(picture, force);
    const auto got = same ? unchanged.encode_unchanged(picture.timestamp_ms, force) : unchanged.encode_frame(picture, force);
    // Comparing the serialized form covers the frame number, timestamp, rectangles and compressed
    // bytes at once. Both encoders must therefore count alike and compress the same stored picture
    // at the same level.
    ASSERT_EQ(got.SerializeAsString(), want.SerializeAsString()) << "call " << call;
  }
}

// Thousands of random streams: random pictures, changes, sizes and forced keyframes; each packet
// goes over the wire form and the decoder's picture must equal the source byte for byte.
TEST(ScreenCodecPropertyTest, DecodedPictureEqualsTheSourceEveryTime) {
  // The fixed seed gives the same random numbers on each run, so the stream and frame numbers in a
  // failure message can be reproduced. Adding or removing a draw shifts all the later ones.
  std::mt19937 rng(20240601);
  int packets = 0;
  for (int stream = 0; stream < 2500; ++stream) {
    // Small and odd block sizes, against pictures of at most 48 x 40, give many rectangles and
    // blocks clipped at the right and bottom edges.
    const std::uint64_t block = (stream % 3 == 0) ? 32 : 1 + rng() % 16;
    ScreenEncoder encoder(block, 1);
    ScreenDecoder decoder;
    std::uint64_t w = 1 + rng() % 48;
    std::uint64_t h = 1 + rng() % 40;
    auto frame = solid(w, h, static_cast<std::uint8_t>(rng()));
    // One stream in a hundred is long enough to pass the periodic keyframes at frames 120 and 240;
    // the others have 1 to 12 frames.
    const int frames = (stream % 100 == 0) ? 250 : 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < frames; ++i) {
      // Of ten kinds, 0 draws a new size, 1 leaves the frame as it was, and 2 to 9 draw up to
      // three rectangles. Zero rectangles is possible too, which is another unchanged frame.
      const auto kind = rng() % 10;
      if (kind == 0) {  // a new size
        w = 1 + rng() % 48;
        h = 1 + rng() % 40;
        frame = solid(w, h, static_cast<std::uint8_t>(rng()));
      }
      if (kind >= 2) {  // some rectangles of new bytes
        const int rects = static_cast<int>(rng() % 4);
        for (int r = 0; r < rects; ++r) {
          const std::uint64_t x0 = rng() % w;
          const std::uint64_t y0 = rng() % h;
          // Keeps the rectangle non-empty and inside the picture: with w = 10 and x0 = 7 the
          // remainder is 0 to 2, so x1 is 8 to 10.
          const std::uint64_t x1 = x0 + 1 + rng() % (w - x0);
          const std::uint64_t y1 = y0 + 1 + rng() % (h - y0);
          for (std::uint64_t y = y0; y < y1; ++y) {
            // Touches one random byte of each pixel, and the new value may equal the old one, so
            // changes in any of the four channels and rectangles with unchanged pixels both occur.
            for (std::uint64_t x = x0; x < x1; ++x) frame.data[(y * w + x) * 4 + rng() % 4] = static_cast<std::uint8_t>(rng());
          }
        }
      }
      frame.timestamp_ms = static_cast<std::uint64_t>(i) + 1;
      const auto packet = encoder.encode_frame(frame, rng() % 25 == 0);
      proto::VideoPacket received;
      ASSERT_TRUE(received.ParseFromString(packet.SerializeAsString()));
      // apply returns a reference to the decoder's own picture, so the comparisons below look at
      // the state that the next delta will build on.
      const auto& picture = decoder.apply(received);
      ASSERT_EQ(picture.width, w);
      ASSERT_EQ(picture.height, h);
      ASSERT_EQ(picture.stride, w * 4);
      ASSERT_TRUE(picture.data == frame.data) << "stream " << stream << " frame " << i;
      ++packets;
    }
  }
  // Guards against loops that hardly run. About 2,475 short streams of 6.5 frames on average and
  // 25 of 250 frames give some 22,000 packets.
  EXPECT_GT(packets, 10000);
}

// Passes only when a CodecError with this kind and exact text is thrown. A packet that decodes is
// reported as a failure, since the catch block would otherwise just be skipped.
void expect_codec_error(ScreenDecoder& decoder, const proto::VideoPacket& packet, CodecErrorKind kind,
                        const std::string& text) {
  try {
    decoder.decode_packet(packet);
    ADD_FAILURE() << "decoded, expected " << text;
  } catch (const CodecError& e) {
    EXPECT_EQ(e.variant(), kind) << e.what();
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(ScreenDecoderTest, RefusesBadPacketsAndKeepsThePicture) {
  ScreenDecoder decoder;
  const auto good = keyframe_packet(8, 4, 5);
  const std::string invalid = "Invalid packet: ";

  struct Case {
    const char* what;
    std::function<void(proto::VideoPacket&)> change;
    CodecErrorKind kind;
    std::string text;
  };
  // Each case spoils a copy of the same good 8 x 4 packet, whose payload is 128 bytes. The
  // expected text follows the decoder's order of checks: size, codec, rectangles, payload.
  // "Oversized" adds 4 bytes to a rectangle that already fills the frame, giving 132. "Rect wraps"
  // would end at 1 in 32-bit arithmetic but ends at 4,294,967,297 in 64 bits. The lengths 127 and
  // 129 lie on either side of the 128 expected.
  const std::vector<Case> cases = {
      {"zero width", [](auto& p) { p.set_screen_width(0); }, CodecErrorKind::InvalidPacket,
       invalid + "Invalid frame dimensions"},
      {"too large", [](auto& p) { p.set_screen_width(8193); p.set_screen_height(8192); },
       CodecErrorKind::InvalidPacket, invalid + "Invalid frame dimensions"},
      {"codec", [](auto& p) { p.set_codec(3); }, CodecErrorKind::InvalidPacket, invalid + "Unsupported screen packet"},
      {"empty rect", [](auto& p) { add_rect(p, 0, 0, 0, 1); }, CodecErrorKind::InvalidPacket,
       invalid + "Invalid dirty rectangle"},
      {"rect outside", [](auto& p) { p.clear_dirty_rects(); add_rect(p, 1, 0, 8, 4); }, CodecErrorKind::InvalidPacket,
       invalid + "Invalid dirty rectangle"},
      {"rect wraps", [](auto& p) { p.clear_dirty_rects(); add_rect(p, 0xFFFFFFFFu, 0, 2, 1); },
       CodecErrorKind::InvalidPacket, invalid + "Invalid dirty rectangle"},
      {"oversized", [](auto& p) { add_rect(p, 0, 0, 1, 1); }, CodecErrorKind::InvalidPacket,
       invalid + "Oversized screen patch"},
      {"corrupt", [](auto& p) { p.set_data("not zstd at all"); }, CodecErrorKind::DecompressionError,
       "Decompression error: Unknown frame descriptor"},
      {"truncated", [](auto& p) { p.set_data(p.data().substr(0, p.data().size() - 2)); },
       CodecErrorKind::DecompressionError, "Decompression error: incomplete frame"},
      {"one byte short", [](auto& p) { p.set_data(zstd(std::vector<std::uint8_t>(8 * 4 * 4 - 1, 1))); },
       CodecErrorKind::InvalidPacket, invalid + "Screen packet length mismatch"},
      {"one byte long", [](auto& p) { p.set_data(zstd(std::vector<std::uint8_t>(8 * 4 * 4 + 1, 1))); },
       CodecErrorKind::InvalidPacket, invalid + "Screen packet length mismatch"},
      {"empty data", [](auto& p) { p.clear_data(); }, CodecErrorKind::InvalidPacket,
       invalid + "Screen packet length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new decoder for each case, so that has_frame shows whether the refused packet itself left
    // a picture behind.
    ScreenDecoder fresh;
    auto bad = good;
    c.change(bad);
    expect_codec_error(fresh, bad, c.kind, c.text);
    EXPECT_FALSE(fresh.has_frame());
  }

  decoder.decode_packet(good);
  auto other = keyframe_packet(8, 4, 9);
  // The header stays valid, so the packet gets as far as decompression before it fails.
  other.set_data("garbage");
  EXPECT_THROW(decoder.decode_packet(other), CodecError);
  // A delta of nothing returns the kept picture, the one from before the refused packet.
  proto::VideoPacket nothing;
  nothing.set_codec(4);
  nothing.set_screen_width(8);
  nothing.set_screen_height(4);
  nothing.set_capture_timestamp(99);
  const auto kept = decoder.decode_packet(nothing);
  EXPECT_EQ(kept.data, std::vector<std::uint8_t>(8 * 4 * 4, 5));
  // The packet without rectangles carried 99, but the decoder returns before it takes the
  // timestamp over; 0 is the keyframe's own.
  EXPECT_EQ(kept.timestamp_ms, 0u);  // earlier timestamp stays
}

TEST(ScreenDecoderTest, DeltaBeforeAnyKeyframeIsRefused) {
  ScreenDecoder decoder;
  proto::VideoPacket empty_delta;
  empty_delta.set_codec(4);
  empty_delta.set_screen_width(4);
  empty_delta.set_screen_height(4);
  expect_codec_error(decoder, empty_delta, CodecErrorKind::InvalidPacket,
                     "Invalid packet: Delta frame received before keyframe");
  auto delta = empty_delta;
  add_rect(delta, 0, 0, 1, 1);
  // Four bytes are exactly one pixel, so the length check passes and the missing keyframe is what
  // gets reported.
  delta.set_data(zstd({1, 2, 3, 4}));
  expect_codec_error(decoder, delta, CodecErrorKind::InvalidPacket,
                     "Invalid packet: Delta frame received before keyframe");
  // The payload is checked first.
  delta.set_data(zstd({1, 2, 3}));
  expect_codec_error(decoder, delta, CodecErrorKind::InvalidPacket, "Invalid packet: Screen packet length mismatch");
}

TEST(ScreenDecoderTest, DeltaOfAnotherSizeIsAMismatchAndThePictureStays) {
  ScreenDecoder decoder;
  decoder.decode_packet(keyframe_packet(1280, 720, 3));
  proto::VideoPacket delta;
  delta.set_codec(4);
  delta.set_screen_width(1920);
  delta.set_screen_height(1080);
  // The rectangle fits the claimed 1920 x 1080 and the payload has its 4 bytes, so the comparison
  // with the kept picture's size is the first check that can fail.
  add_rect(delta, 0, 0, 1, 1);
  delta.set_data(zstd({1, 2, 3, 4}));
  try {
    decoder.decode_packet(delta);
    ADD_FAILURE() << "decoded a delta of another size";
  } catch (const CodecError& e) {
    EXPECT_EQ(e.variant(), CodecErrorKind::DimensionMismatch);
    EXPECT_STREQ(e.what(), "Dimension mismatch: expected 1280x720, got 1920x1080");
    EXPECT_EQ(e.expected_w, 1280u);
    EXPECT_EQ(e.actual_h, 1080u);
  }
  // The copy still holds the payload, but without rectangles there is nowhere to put it and the
  // decoder returns the kept picture.
  proto::VideoPacket nothing = delta;
  nothing.clear_dirty_rects();
  nothing.set_screen_width(1280);
  nothing.set_screen_height(720);
  const auto& kept = decoder.apply(nothing);
  EXPECT_EQ(kept.width, 1280u);
  EXPECT_EQ(kept.data[0], 3);
  // A keyframe of a new size replaces the picture.
  EXPECT_EQ(decoder.decode_packet(keyframe_packet(4, 2, 1)).width, 4u);
}

TEST(ScreenDecoderTest, RectangleCountLimit) {
  // 256 x 256 pixels as 65,536 one-pixel rectangles is accepted; one more is not.
  ScreenDecoder decoder;
  decoder.decode_packet(keyframe_packet(256, 256, 0));
  proto::VideoPacket delta;
  delta.set_codec(4);
  delta.set_screen_width(256);
  delta.set_screen_height(256);
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) add_rect(delta, x, y, 1, 1);
  }
  // The rectangles add up to 65,536 * 4 = 262,144 bytes, exactly one full frame, so the size limit
  // is reached but not passed.
  delta.set_data(zstd(std::vector<std::uint8_t>(256 * 256 * 4, 8)));
  EXPECT_EQ(decoder.decode_packet(delta).data, std::vector<std::uint8_t>(256 * 256 * 4, 8));
  // The count is checked before the rectangles are added up, hence "Unsupported screen packet" and
  // not the text for an oversized patch.
  add_rect(delta, 0, 0, 1, 1);
  expect_codec_error(decoder, delta, CodecErrorKind::InvalidPacket, "Invalid packet: Unsupported screen packet");
}

TEST(DecompressPayloadTest, ReadsConcatenatedFramesAndRefusesWrongLengths) {
  // Two zstd frames back to back: decompression must go on after the end of the first one.
  const std::string two = zstd({1, 2}) + zstd({3});
  const std::vector<std::uint8_t> bytes(two.begin(), two.end());
  EXPECT_EQ(decompress_payload(bytes, 3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_THROW(decompress_payload(bytes, 4), CodecError);
  // No input and nothing expected is a match, not an error.
  EXPECT_EQ(decompress_payload({}, 0), std::vector<std::uint8_t>{});
  // Larger than the first output step, so the buffer has to grow.
  std::vector<std::uint8_t> big(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 / 7);
  const std::string packed = zstd(big);
  EXPECT_EQ(decompress_payload({reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()}, big.size()), big);
}

}  // namespace
}  // namespace loomview::codec
