#include "proto/session_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace loomview::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

Bytes encode(const SessionMessage& m) {
  Bytes out;
  encode_session_message(m, out);
  return out;
}

std::string decode_error(const Bytes& bytes) {
  try {
    decode_session_message(bytes);
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(ProtoErrorKind::Decode));
    return e.message();
  }
  return "";
}

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

TEST(SessionEncode, FollowsTheWireRules) {
  EXPECT_TRUE(encode(SessionMessage()).empty());
  EXPECT_EQ(encode(control_message(SendSecureAttention)), hex("08 07 82 01 02 08 0C"));

  // A negative int32 is sign-extended to ten bytes; it reads back unchanged and names Ping.
  SessionMessage negative = control_message(Ping);
  negative.mutable_control()->set_command(-1);
  const Bytes neg = encode(negative);
  EXPECT_EQ(neg, hex("08 07 82 01 0B 08 FF FF FF FF FF FF FF FF FF 01"));
  const auto back = decode_session_message(neg);
  EXPECT_EQ(back.control().command(), -1);
  EXPECT_EQ(control_command(back.control()), Ping);

  // A present sub-message with only defaults is written as its key and a zero length.
  SessionMessage result;
  result.mutable_auth_result()->mutable_granted_permissions();
  EXPECT_EQ(encode(result), hex("62 02 22 00"));
  EXPECT_TRUE(decode_session_message(hex("62 02 22 00")).auth_result().has_granted_permissions());

  SessionMessage list;
  list.mutable_file_transfer()->mutable_file_list_request();
  EXPECT_EQ(encode(list), hex("A2 01 03 82 01 00"));
  EXPECT_TRUE(decode_session_message(encode(list)).file_transfer().has_file_list_request());

  // Ascending tags whatever order the fields were set in.
  SessionMessage ordered;
  ordered.mutable_clipboard()->set_content("a");
  ordered.set_timestamp(3);
  ordered.set_sequence(2);
  ordered.set_type(10);
  EXPECT_EQ(encode(ordered), hex("08 0A 10 02 18 03 9A 01 03 1A 01 61"));

  // Encoding appends.
  Bytes buffer = {0xAA};
  encode_session_message(control_message(Pong), buffer);
  EXPECT_EQ(buffer, hex("AA 08 07 82 01 02 08 01"));
}

TEST(SessionEncode, FloatZeroOfEitherSignIsOmittedAndNanWritten) {
  struct Case {
    float x;
    Bytes expected;  // the encoded MouseMoveEvent
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {0.0f, {}},
      {-0.0f, {}},
      {1.0f, hex("0D 00 00 80 3F")},
      {nan, hex("0D 00 00 C0 7F")},
  };
  for (const auto& c : cases) {
    SessionMessage m;
    m.mutable_input_event()->mutable_mouse_move()->set_x(c.x);
    Bytes expected = {0x92, 0x01, static_cast<std::uint8_t>(c.expected.size() + 2), 0x52,
                      static_cast<std::uint8_t>(c.expected.size())};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(encode(m), expected) << c.x;
  }
  SessionMessage button;
  button.mutable_input_event()->mutable_mouse_button()->set_y(-0.0f);
  button.mutable_input_event()->mutable_mouse_button()->set_button(1);
  EXPECT_EQ(encode(button), hex("92 01 04 5A 02 08 01"));
  // The caller's message is left as it was.
  EXPECT_TRUE(std::signbit(button.input_event().mouse_button().y()));
}

TEST(SessionEncode, WrapsEachKindWithItsEnvelope) {
  VideoPacket packet;
  packet.set_frame_id(41);
  packet.set_capture_timestamp(1'700'000'000'000);
  const auto video = wrap_video_packet(packet);
  EXPECT_EQ(video.type(), 8);
  EXPECT_EQ(video.sequence(), 41u);
  EXPECT_EQ(video.timestamp(), 1'700'000'000'000u);

  InputEvent event;
  event.set_timestamp(77);
  const auto input = wrap_input_event(event);
  EXPECT_EQ(std::tuple(input.type(), input.sequence(), input.timestamp()), std::tuple(9, 0u, 77u));

  ClipboardMessage clip;
  clip.set_sequence(5);
  const auto c = wrap_clipboard(clip);
  EXPECT_EQ(std::tuple(c.type(), c.sequence(), c.timestamp()), std::tuple(10, 5u, 0u));

  const auto ft = wrap_file_transfer(FileTransferMessage());
  EXPECT_EQ(std::tuple(ft.type(), ft.sequence(), ft.timestamp()), std::tuple(11, 0u, 0u));
  EXPECT_TRUE(ft.has_file_transfer());

  EXPECT_EQ(wrap_auth_challenge({}).type(), 1);
  EXPECT_EQ(wrap_auth_challenge({}).sequence(), 1u);
  EXPECT_EQ(wrap_auth_response({}).type(), 2);
  EXPECT_EQ(wrap_auth_response({}).sequence(), 1u);
  EXPECT_EQ(wrap_auth_result({}, true).sequence(), 1u);
  EXPECT_EQ(wrap_auth_result({}, false).sequence(), 2u);
  EXPECT_EQ(wrap_auth_result({}, false).type(), 3);
  EXPECT_EQ(control_message(MoveToConsole).type(), 7);
}

TEST(SessionDecode, CommandAccessorReadsUnknownValuesAsPing) {
  ControlMessage m;
  for (int raw : {0, 1, 12, 17}) {
    m.set_command(raw);
    EXPECT_EQ(static_cast<int>(control_command(m)), raw);
  }
  for (int raw : {-1, 18, 1000, std::numeric_limits<int>::min()}) {
    m.set_command(raw);
    EXPECT_EQ(control_command(m), Ping) << raw;
  }
  m.set_command(13);
  EXPECT_EQ(control_command_name(control_command(m)), "SecureAttentionStatus");
  // 18 decodes without error and keeps its raw value.
  const auto decoded = decode_session_message(hex("82 01 02 08 12"));
  EXPECT_EQ(decoded.control().command(), 18);
  EXPECT_EQ(control_command(decoded.control()), Ping);
}

TEST(SessionDecode, MergesAndReplacesLikeTheWireRulesSay) {
  // Two auth_result members merge: flags of both, the later non-empty string.
  SessionMessage first;
  first.mutable_auth_result()->set_authenticated(true);
  first.mutable_auth_result()->set_session_id("a");
  first.mutable_auth_result()->set_supports_file_browser(true);
  SessionMessage second;
  second.mutable_auth_result()->set_supports_hid_keyboard(true);
  second.mutable_auth_result()->set_session_id("b");
  second.mutable_auth_result()->mutable_granted_permissions()->set_allow_mouse(true);
  Bytes both = encode(first);
  encode_session_message(second, both);
  const auto merged = decode_session_message(both).auth_result();
  EXPECT_TRUE(merged.authenticated());
  EXPECT_TRUE(merged.supports_file_browser());
  EXPECT_TRUE(merged.supports_hid_keyboard());
  EXPECT_EQ(merged.session_id(), "b");
  EXPECT_TRUE(merged.granted_permissions().allow_mouse());

  // A member of another kind replaces the held one.
  SessionMessage challenge;
  challenge.mutable_auth_challenge()->set_salt("salt");
  Bytes replaced = encode(challenge);
  encode_session_message(second, replaced);
  const auto r = decode_session_message(replaced);
  EXPECT_TRUE(r.has_auth_result());
  EXPECT_FALSE(r.has_auth_challenge());

  // Scalars: the last occurrence wins; int32 keeps the low 32 bits; bool is any non-zero varint.
  EXPECT_EQ(decode_session_message(hex("08 01 08 05")).type(), 5);
  EXPECT_EQ(decode_session_message(hex("08 81 80 80 80 10")).type(), 1);
  EXPECT_TRUE(decode_session_message(hex("62 02 08 02")).auth_result().authenticated());

  // Repeated strings and messages append.
  const auto browse = decode_session_message(hex("A2 01 0A 9A 01 07 12 01 61 12 02 62 63"));
  ASSERT_EQ(browse.file_transfer().file_browse_request().reveal_size(), 2);
  EXPECT_EQ(browse.file_transfer().file_browse_request().reveal(1), "bc");
}

TEST(SessionDecode, SkipsUnknownFieldsOfEveryWireType) {
  // type 7, then unknown tag 5 as varint, 64-bit, length-delimited, group and 32-bit, then sequence.
  const Bytes bytes = hex(
      "08 07  28 96 01  29 01 02 03 04 05 06 07 08  2A 02 AA BB  2B 08 01 2C  2D 01 02 03 04  10 09");
  const auto m = decode_session_message(bytes);
  EXPECT_EQ(m.type(), 7);
  EXPECT_EQ(m.sequence(), 9u);
  // Skipped fields are not carried to a later encode.
  EXPECT_EQ(encode(m), hex("08 07 10 09"));
  EXPECT_EQ(decode_error(hex("2B 08 01")), std::string(kPrefix) + "invalid varint");
}

Bytes nested_groups(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out.push_back(0x2B);  // start group, tag 5
  for (int i = 0; i < depth; ++i) out.push_back(0x2C);  // end group, tag 5
  return out;
}

TEST(SessionDecode, NestingIsLimitedToOneHundredLevels) {
  EXPECT_EQ(decode_error(nested_groups(100)), "");
  EXPECT_EQ(decode_error(nested_groups(101)), std::string(kPrefix) + "recursion limit reached");
}

TEST(SessionDecode, RefusesWithTheFieldPathAndReason) {
  const std::string p = kPrefix;
  struct Case {
    const char* bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Keys of the outermost message carry no entry.
      {"80 80 80 80 10", p + "invalid key value: 4294967296"},
      {"0E", p + "invalid wire type value: 6"},
      {"0F", p + "invalid wire type value: 7"},
      {"00", p + "invalid tag value: 0"},
      {"2C", p + "unexpected end group tag"},
      {"2B 34", p + "unexpected end group tag"},
      {"08", p + "SessionMessage.type: invalid varint"},
      {"08 FF FF FF FF FF FF FF FF FF FF 01", p + "SessionMessage.type: invalid varint"},
      {"08 FF FF FF FF FF FF FF FF FF 02", p + "SessionMessage.type: invalid varint"},
      {"0A 00", p + "SessionMessage.type: invalid wire type: LengthDelimited (expected Varint)"},
      {"82 01 00 82", p + "invalid varint"},
      {"80 01 05", p + "SessionMessage.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"2A 05 00", p + "buffer underflow"},
      {"2D 01 02", p + "buffer underflow"},
      {"9A 01 05 1A 02", p + "SessionMessage.payload: buffer underflow"},
      // A bad varint in view_only inside a PermissionsUpdate.
      {"7A 04 0A 02 08 80", p + "SessionPermissions.view_only: PermissionsUpdate.permissions: SessionMessage.payload: invalid varint"},
      // A string holding FF FE.
      {"A2 01 04 0A 02 FF FE", p + "FileTransferMessage.transfer_id: SessionMessage.payload: invalid string value: data is not UTF-8 encoded"},
      {"92 01 04 5A 02 08 01", ""},
      {"92 01 05 52 03 0D 00 00", p + "MouseMoveEvent.x: InputEvent.event: SessionMessage.payload: buffer underflow"},
      // The inner field runs past the sub-message's own length, not past the data.
      {"9A 01 02 1A 03 61 62 63", p + "SessionMessage.payload: delimited length exceeded"},
      {"9A 01 03 1A 04 61 62 63", p + "ClipboardMessage.content: SessionMessage.payload: buffer underflow"},
      // Keys of a sub-message get the entries of the levels above only.
      {"9A 01 01 07", p + "SessionMessage.payload: invalid wire type value: 7"},
      {"A2 01 04 82 01 01 00", p + "FileTransferMessage.message: SessionMessage.payload: invalid tag value: 0"},
      {"A2 01 07 8A 01 04 0A 02 10 80",
       p + "FileEntry.size: FileListResponse.files: FileTransferMessage.message: SessionMessage.payload: invalid varint"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(hex(c.bytes)), c.error) << c.bytes;
}

TEST(SessionDecode, AcceptsWhatTheWireRulesAllowButLibprotobufRefuses) {
  // A key padded to six bytes and a length padded to six bytes are well-formed varints.
  const auto padded_key = decode_session_message(hex("88 80 80 80 80 00 07"));
  EXPECT_EQ(padded_key.type(), 7);
  const auto padded_len = decode_session_message(hex("9A 01 83 80 80 80 80 00 1A 01 61"));
  EXPECT_EQ(padded_len.clipboard().content(), "a");
  // A ten-byte varint whose last byte is 1.
  EXPECT_EQ(decode_session_message(hex("10 FF FF FF FF FF FF FF FF FF 01")).sequence(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(SessionDecode, RoundTripsEveryKind) {
  std::vector<SessionMessage> messages;
  AuthChallenge ch;
  ch.set_salt(std::string("\x01\x02\x03\x04", 4));
  ch.set_argon2_iterations(3);
  ch.set_argon2_memory(65536);
  messages.push_back(wrap_auth_challenge(ch));
  VideoPacket vp;
  vp.set_codec(4);
  vp.set_frame_id(2);
  vp.add_dirty_rects()->set_width(32);
  vp.set_data(std::string(1000, '\0'));
  messages.push_back(wrap_video_packet(vp));
  InputEvent ie;
  ie.mutable_key()->set_key_code(4);
  ie.mutable_key()->set_code_type(1);
  messages.push_back(wrap_input_event(ie));
  FileTransferMessage ft;
  ft.set_transfer_id("t1");
  ft.mutable_file_operation_response()->add_locations("/home");
  ft.mutable_file_operation_response()->add_entries()->set_name("x");
  messages.push_back(wrap_file_transfer(ft));
  for (const auto& m : messages) {
    const auto back = decode_session_message(encode(m));
    EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString());
  }
}

// Large screen packets and file chunks as they travel, with every field that can sit before or
// after the payload.
std::vector<SessionMessage> bulk_messages() {
  std::vector<SessionMessage> out;
  VideoPacket full;
  full.set_codec(4);
  full.set_frame_id(1ull << 40);
  full.set_capture_timestamp(1'700'000'000'123ull);
  full.set_is_keyframe(true);
  full.set_screen_width(1920);
  full.set_screen_height(1080);
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto* r = full.add_dirty_rects();
    r->set_x(i * 32);
    r->set_y(i);
    r->set_width(32);
    r->set_height(24);
  }
  std::string data(300'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  full.set_data(data);
  full.set_uncompressed_size(8'294'400);
  out.push_back(wrap_video_packet(full));
  VideoPacket bare;  // nothing but data: no field before it, none after
  bare.set_data(data);
  SessionMessage envelope_only;
  *envelope_only.mutable_video_packet() = bare;
  out.push_back(envelope_only);
  VideoPacket many = full;  // a prefix longer than a first small read
  for (std::uint32_t i = 0; i < 2000; ++i) many.add_dirty_rects()->set_x(i);
  many.set_uncompressed_size(0);
  out.push_back(wrap_video_packet(many));
  FileTransferMessage chunk;
  chunk.set_transfer_id("t-1");
  chunk.mutable_file_chunk()->set_chunk_index(9);
  chunk.mutable_file_chunk()->set_data(data);
  chunk.mutable_file_chunk()->set_checksum(std::string(32, 'c'));
  out.push_back(wrap_file_transfer(chunk));
  return out;
}

TEST(SessionCodec, EncodingAroundThePayloadIsByteForByteTheEncoding) {
  for (const auto& m : bulk_messages()) {
    if (!m.has_video_packet()) continue;
    ByteBuffer buffer = {0xAA};  // appended to, like encode_session_message
    std::size_t prefix_end = 0;
    std::span<const std::uint8_t> payload;
    ASSERT_TRUE(encode_around_payload(m, 1000, buffer, prefix_end, payload));
    EXPECT_EQ(static_cast<const void*>(payload.data()), static_cast<const void*>(m.video_packet().data().data()));
    Bytes joined(buffer.begin() + 1, buffer.begin() + static_cast<long>(prefix_end));
    joined.insert(joined.end(), payload.begin(), payload.end());
    joined.insert(joined.end(), buffer.begin() + static_cast<long>(prefix_end), buffer.end());
    EXPECT_EQ(joined, encode(m));
  }
  // Other messages, and data below the size asked for, are left to the plain encoding.
  ByteBuffer buffer;
  std::size_t prefix_end = 0;
  std::span<const std::uint8_t> payload;
  EXPECT_FALSE(encode_around_payload(bulk_messages()[3], 1000, buffer, prefix_end, payload));
  EXPECT_FALSE(encode_around_payload(bulk_messages()[0], 300'001, buffer, prefix_end, payload));
  EXPECT_TRUE(buffer.empty());
}

// The outcome of a decode: the message's encoding, or the error text.
std::string outcome(const std::function<SessionMessage()>& decode) {
  try {
    return "ok " + decode().SerializeAsString();
  } catch (const Error& e) {
    return "error " + e.message();
  }
}

TEST(SessionCodec, BulkPayloadIsFoundWhereItLies) {
  for (const auto& m : bulk_messages()) {
    const Bytes body = encode(m);
    const std::string& data = m.has_video_packet() ? m.video_packet().data() : m.file_transfer().file_chunk().data();
    BulkSpot spot;
    ASSERT_EQ(find_bulk_payload(body, body.size(), 1000, spot), BulkProbe::Found);
    ASSERT_EQ(spot.length, data.size());
    EXPECT_EQ(std::string(body.begin() + static_cast<long>(spot.offset),
                          body.begin() + static_cast<long>(spot.offset + spot.length)),
              data);
    // Found from the bytes in front of the payload alone; asks for more when they are cut short.
    EXPECT_EQ(find_bulk_payload(std::span(body.data(), spot.offset), body.size(), 1000, spot), BulkProbe::Found);
    EXPECT_EQ(find_bulk_payload(std::span(body.data(), spot.offset - 1), body.size(), 1000, spot), BulkProbe::NeedMore);
    EXPECT_EQ(find_bulk_payload(body, body.size(), data.size() + 1, spot), BulkProbe::None);
  }
  BulkSpot spot;
  EXPECT_EQ(find_bulk_payload(encode(control_message(Ping)), 2, 1, spot), BulkProbe::None);
  EXPECT_EQ(find_bulk_payload(hex("8A 01 FF FF FF FF 0F"), 7, 1, spot), BulkProbe::None);  // length past the end
}

// A body decoded with any stretch of it held apart gives what the body decoded whole gives: the
// same message, or the same error.
TEST(SessionCodec, DecodingWithThePayloadApartMatchesTheWholeDecode) {
  std::vector<Bytes> bodies;
  for (const auto& m : bulk_messages()) bodies.push_back(encode(m));
  const Bytes good = bodies[0];
  Bytes cut = good;  // ends inside the last field
  cut.pop_back();
  Bytes wrong_wire = good;  // uncompressed_size as a 32-bit value after the payload
  wrong_wire[wrong_wire.size() - 5] = 0x4D;
  Bytes bad_rect = good;  // a rectangle field with a wrong wire type before the payload
  for (std::size_t i = 0; i + 1 < bad_rect.size(); ++i) {
    if (bad_rect[i] == 0x3A && bad_rect[i + 1] == 0x08) {
      bad_rect[i + 2] = 0x0D;
      break;
    }
  }
  Bytes late_data = good;  // the packet once more after it, with a short data field that wins
  late_data.insert(late_data.end(), {0x8A, 0x01, 0x03, 0x42, 0x01, 0x7A});
  for (const Bytes* b : {&cut, &wrong_wire, &bad_rect, &late_data}) bodies.push_back(*b);

  std::mt19937 rng(7);
  for (std::size_t k = 0; k < bodies.size(); ++k) {
    const Bytes& body = bodies[k];
    const std::string whole = outcome([&] { return decode_session_message(body); });
    if (k >= 4 && k <= 6) EXPECT_EQ(whole.substr(0, 6), "error ") << "body " << k << " should be refused";
    std::vector<std::pair<std::size_t, std::size_t>> splits;
    BulkSpot spot;
    if (find_bulk_payload(body, body.size(), 1000, spot) == BulkProbe::Found) splits.emplace_back(spot.offset, spot.length);
    for (int i = 0; i < 6; ++i) {
      const std::size_t offset = rng() % body.size();
      splits.emplace_back(offset, rng() % (body.size() - offset));
    }
    for (const auto& [offset, length] : splits) {
      std::string payload(body.begin() + static_cast<long>(offset), body.begin() + static_cast<long>(offset + length));
      const std::span<const std::uint8_t> head(body.data(), offset);
      const std::span<const std::uint8_t> tail(body.data() + offset + length, body.size() - offset - length);
      EXPECT_EQ(outcome([&] { return decode_session_message(head, payload, tail); }), whole)
          << "body " << k << " split " << offset << "+" << length;
    }
  }
  EXPECT_EQ(outcome([&] { return decode_session_message(late_data); }).substr(0, 3), "ok ");
  EXPECT_EQ(decode_session_message(late_data).video_packet().data(), "z");
}

}  // namespace
}  // namespace loomview::proto
