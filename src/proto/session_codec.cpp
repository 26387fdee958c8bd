// Encoding goes through libprotobuf. Decoding is checked first by a wire-format walker driven by the
// generated descriptors: libprotobuf alone accepts some inputs our peers' rules refuse (a tenth
// varint byte above 1, a known tag with the wrong wire type, which it keeps as an unknown field) and
// refuses some they accept (keys and lengths padded past five bytes), and its refusals carry no
// reason. The walker decides; libprotobuf then builds the message, and in the rare case that it
// refuses what the walker accepted, the walker builds it through reflection.

#include "proto/session_message.h"

#include "common/unicode_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <string>
#include <vector>

namespace loomview::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::uint32_t kRecursionLimit = 100;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType w) {
  switch (w) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// What a field of the schema expects on the wire.
WireType expected_wire_type(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WireType::ThirtyTwoBit;
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::LengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::StartGroup;
    default:
      return WireType::Varint;
  }
}

// A refusal on its way out: the reason, and one entry per message level it passed through.
struct WalkError {
  std::string description;
  std::vector<std::string> path;  // innermost first
};

// Thrown when a walk over a body whose bulk payload is held apart needs bytes of that payload other
// than as the one bytes value it is: the caller then walks the body in one piece.
struct NeedWholeBody {};

class Walker {
 public:
  Walker(std::span<const std::uint8_t> data) : head_(data.data()), split_(data.size()), size_(data.size()) {}

  // The body is head, then payload (moved into the message as the bytes value that starts right
  // after head, when the walk builds one), then tail.
  Walker(std::span<const std::uint8_t> head, std::string& payload, std::span<const std::uint8_t> tail)
      : head_(head.data()),
        split_(head.size()),
        hole_(payload.size()),
        tail_(tail.data()),
        payload_(&payload),
        size_(head.size() + payload.size() + tail.size()) {}

  // target may be null: then the bytes are only checked.
  void walk(const Descriptor* descriptor, Message* target) {
    pos_ = 0;
    while (pos_ < size_) {
      auto [tag, wire] = key();
      field(descriptor, target, tag, wire, kRecursionLimit);
    }
  }

  bool saw_unknown() const { return saw_unknown_; }

 private:
  [[noreturn]] static void fail(std::string description) { throw WalkError{std::move(description), {}}; }

  std::size_t remaining() const { return size_ - pos_; }

  // len bytes at body position pos, all of them before or all after the held-apart payload.
  const std::uint8_t* at(std::size_t pos, std::size_t len) const {
    if (pos + len <= split_) return head_ + pos;
    if (pos >= split_ + hole_) return tail_ + (pos - split_ - hole_);
    throw NeedWholeBody{};
  }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (std::size_t count = 0; count < 10; ++count) {
      if (pos_ >= size_) fail("invalid varint");
      const std::uint8_t byte = *at(pos_++, 1);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (count * 7);
      if (byte < 0x80) {
        if (count == 9 && byte >= 0x02) fail("invalid varint");
        return value;
      }
    }
    fail("invalid varint");
  }

  std::pair<std::uint32_t, WireType> key() {
    const std::uint64_t k = varint();
    if (k > 0xFFFFFFFFull) fail(fmt::format("invalid key value: {}", k));
    const auto w = static_cast<std::uint8_t>(k & 0x07);
    if (w > 5) fail(fmt::format("invalid wire type value: {}", w));
    const auto tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) fail("invalid tag value: 0");
    return {tag, static_cast<WireType>(w)};
  }

  static void check_wire_type(WireType expected, WireType actual) {
    if (expected != actual) {
      fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
    }
  }

  // A length-delimited value: its length, checked against the rest of the data.
  std::size_t length() {
    const std::uint64_t len = varint();
    if (len > remaining()) fail("buffer underflow");
    return static_cast<std::size_t>(len);
  }

  void field(const Descriptor* descriptor, Message* target, std::uint32_t tag, WireType wire, std::uint32_t budget) {
    const FieldDescriptor* f = descriptor->FindFieldByNumber(static_cast<int>(tag));
    if (f == nullptr) {
      saw_unknown_ = true;
      skip(wire, tag, budget);
      return;
    }
    try {
      value(f, target, wire, budget);
    } catch (WalkError& e) {
      const auto* oneof = f->containing_oneof();
      e.path.push_back(fmt::format("{}.{}", descriptor->name(), oneof != nullptr ? oneof->name() : f->name()));
      throw;
    }
  }

  void value(const FieldDescriptor* f, Message* target, WireType wire, std::uint32_t budget) {
    check_wire_type(expected_wire_type(f), wire);
    const Reflection* r = target != nullptr ? target->GetReflection() : nullptr;
    const bool repeated = f->is_repeated();
    switch (f->type()) {
      case FieldDescriptor::TYPE_BOOL: {
        const bool v = varint() != 0;
        if (r) repeated ? r->AddBool(target, f, v) : r->SetBool(target, f, v);
        return;
      }
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_ENUM: {
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(varint()));
        if (!r) return;
        if (f->type() == FieldDescriptor::TYPE_ENUM) {
          repeated ? r->AddEnumValue(target, f, v) : r->SetEnumValue(target, f, v);
        } else {
          repeated ? r->AddInt32(target, f, v) : r->SetInt32(target, f, v);
        }
        return;
      }
      case FieldDescriptor::TYPE_UINT32: {
        const auto v = static_cast<std::uint32_t>(varint());
        if (r) repeated ? r->AddUInt32(target, f, v) : r->SetUInt32(target, f, v);
        return;
      }
      case FieldDescriptor::TYPE_INT64: {
        const auto v = static_cast<std::int64_t>(varint());
        if (r) repeated ? r->AddInt64(target, f, v) : r->SetInt64(target, f, v);
        return;
      }
      case FieldDescriptor::TYPE_UINT64: {
        const auto v = varint();
        if (r) repeated ? r->AddUInt64(target, f, v) : r->SetUInt64(target, f, v);
        return;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        if (remaining() < 4) fail("buffer underflow");
        std::uint32_t bits = 0;
        const std::uint8_t* b = at(pos_, 4);
        for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(b[i]) << (8 * i);
        pos_ += 4;
        float v;
        static_assert(sizeof v == sizeof bits);
        std::memcpy(&v, &bits, sizeof v);
        if (r) repeated ? r->AddFloat(target, f, v) : r->SetFloat(target, f, v);
        return;
      }
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        const std::size_t len = length();
        if (hole_ > 0 && pos_ == split_ && len == hole_ && f->type() == FieldDescriptor::TYPE_BYTES) {
          pos_ += len;
          if (r) repeated ? r->AddString(target, f, std::move(*payload_)) : r->SetString(target, f, std::move(*payload_));
          return;
        }
        const std::uint8_t* start = at(pos_, len);
        pos_ += len;
        const std::string_view bytes(reinterpret_cast<const char*>(start), len);
        if (f->type() == FieldDescriptor::TYPE_STRING && !text::is_valid_utf8(bytes)) {
          fail("invalid string value: data is not UTF-8 encoded");
        }
        if (r) {
          std::string v(bytes);
          repeated ? r->AddString(target, f, std::move(v)) : r->SetString(target, f, std::move(v));
        }
        return;
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        if (budget == 0) fail("recursion limit reached");
        Message* child = nullptr;
        if (r) child = repeated ? r->AddMessage(target, f) : r->MutableMessage(target, f);
        embedded(f->message_type(), child, budget - 1);
        return;
      }
      default:
        // The schema uses none of the other types (no fixed-width, zig-zag or group fields).
        fail(fmt::format("unsupported field type of {}", f->full_name()));
    }
  }

  // An embedded message decoded against the whole data, then held to its own length.
  void embedded(const Descriptor* descriptor, Message* target, std::uint32_t budget) {
    const std::size_t len = length();
    const std::size_t end = pos_ + len;
    while (pos_ < end) {
      auto [tag, wire] = key();
      field(descriptor, target, tag, wire, budget);
    }
    if (pos_ != end) fail("delimited length exceeded");
  }

  void skip(WireType wire, std::uint32_t tag, std::uint32_t budget) {
    if (budget == 0) fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire) {
      case WireType::Varint: varint(); break;
      case WireType::ThirtyTwoBit: len = 4; break;
      case WireType::SixtyFourBit: len = 8; break;
      case WireType::LengthDelimited: len = varint(); break;
      case WireType::StartGroup:
        for (;;) {
          auto [inner_tag, inner_wire] = key();
          if (inner_wire == WireType::EndGroup) {
            if (inner_tag != tag) fail("unexpected end group tag");
            break;
          }
          skip(inner_wire, inner_tag, budget - 1);
        }
        break;
      case WireType::EndGroup: fail("unexpected end group tag");
    }
    if (len > remaining()) fail("buffer underflow");
    pos_ += static_cast<std::size_t>(len);
  }

  const std::uint8_t* head_;
  std::size_t split_;
  std::size_t hole_ = 0;
  const std::uint8_t* tail_ = nullptr;
  std::string* payload_ = nullptr;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool saw_unknown_ = false;
};

bool negative_zero(float v) { return v == 0.0f && std::signbit(v); }

// libprotobuf writes a float -0.0 (it compares bits); zero of either sign is a default and is never
// written. Only the pointer positions of input events are floats.
bool has_negative_zero(const SessionMessage& m) {
  if (!m.has_input_event()) return false;
  const auto& e = m.input_event();
  if (e.has_mouse_move()) return negative_zero(e.mouse_move().x()) || negative_zero(e.mouse_move().y());
  if (e.has_mouse_button()) return negative_zero(e.mouse_button().x()) || negative_zero(e.mouse_button().y());
  return false;
}

void clear_negative_zero(SessionMessage& m) {
  auto fix = [](float v) { return negative_zero(v) ? 0.0f : v; };
  auto* e = m.mutable_input_event();
  if (e->has_mouse_move()) {
    auto* mm = e->mutable_mouse_move();
    mm->set_x(fix(mm->x()));
    mm->set_y(fix(mm->y()));
  } else if (e->has_mouse_button()) {
    auto* mb = e->mutable_mouse_button();
    mb->set_x(fix(mb->x()));
    mb->set_y(fix(mb->y()));
  }
}

template <typename Buffer>
void encode_plain(const SessionMessage& message, Buffer& buffer) {
  const std::size_t required = message.ByteSizeLong();
  const std::size_t remaining = buffer.max_size() - buffer.size();
  if (required > remaining || required > static_cast<std::size_t>(INT_MAX)) {
    throw Error(ProtoErrorKind::Encode,
                fmt::format("failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})",
                            required, remaining));
  }
  const std::size_t at = buffer.size();
  buffer.resize(at + required);
  if (required > 0) message.SerializeWithCachedSizesToArray(buffer.data() + at);
}

template <typename Buffer>
void encode_any(const SessionMessage& message, Buffer& buffer) {
  if (has_negative_zero(message)) {
    SessionMessage copy = message;
    clear_negative_zero(copy);
    encode_plain(copy, buffer);
    return;
  }
  encode_plain(message, buffer);
}

// Walks the body only to check it; a refusal becomes the decode error with its field path.
void check(Walker& walker) {
  try {
    walker.walk(SessionMessage::descriptor(), nullptr);
  } catch (const WalkError& e) {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& entry : e.path) {
      text += entry;
      text += ": ";
    }
    text += e.description;
    throw Error(ProtoErrorKind::Decode, std::move(text));
  }
}

}  // namespace

void encode_session_message(const SessionMessage& message, std::vector<std::uint8_t>& buffer) {
  encode_any(message, buffer);
}

void encode_session_message(const SessionMessage& message, ByteBuffer& buffer) { encode_any(message, buffer); }

SessionMessage decode_session_message(std::span<const std::uint8_t> bytes) {
  Walker walker(bytes);
  check(walker);
  SessionMessage message;
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
      message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // Unknown fields are skipped, not carried along to a later encode.
    if (walker.saw_unknown()) message.DiscardUnknownFields();
    return message;
  }
  message.Clear();
  walker.walk(SessionMessage::descriptor(), &message);
  return message;
}

SessionMessage decode_session_message(std::span<const std::uint8_t> head, std::string& payload,
                                      std::span<const std::uint8_t> tail) {
  Walker walker(head, payload, tail);
  try {
    check(walker);
  } catch (const NeedWholeBody&) {
    std::vector<std::uint8_t> whole(head.begin(), head.end());
    whole.insert(whole.end(), payload.begin(), payload.end());
    whole.insert(whole.end(), tail.begin(), tail.end());
    return decode_session_message(whole);
  }
  // The checked walk builds the message itself, so that the payload is moved in, not copied.
  SessionMessage message;
  walker.walk(SessionMessage::descriptor(), &message);
  return message;
}

namespace {

// Reads a varint of the probe; false when it does not end within the probe or is malformed.
bool probe_varint(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (std::size_t count = 0; count < 10 && pos < bytes.size(); ++count) {
    const std::uint8_t byte = bytes[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (count * 7);
    if (byte < 0x80) return true;
  }
  return false;
}

// The fields on the way to each bulk payload: SessionMessage.video_packet -> VideoPacket.data and
// SessionMessage.file_transfer -> FileTransferMessage.file_chunk -> FileChunk.data.
constexpr std::uint32_t kVideoPacketField = 17;
constexpr std::uint32_t kVideoDataField = 8;
constexpr std::uint32_t kFileTransferField = 20;
constexpr std::uint32_t kFileChunkField = 12;
constexpr std::uint32_t kChunkDataField = 2;

enum class Level { Envelope, Video, Transfer, Chunk };

}  // namespace

BulkProbe find_bulk_payload(std::span<const std::uint8_t> prefix, std::size_t body_size, std::size_t min_length,
                            BulkSpot& spot) {
  // Walks keys from the start, descending into the fields that lead to a payload; anything odd ends
  // the search (the ordinary decode then reports it).
  std::size_t pos = 0;
  std::size_t end = body_size;
  Level level = Level::Envelope;
  while (pos < end) {
    std::uint64_t key = 0;
    if (!probe_varint(prefix, pos, key)) return prefix.size() < body_size ? BulkProbe::NeedMore : BulkProbe::None;
    const auto field = static_cast<std::uint32_t>(key >> 3);
    const auto wire = static_cast<std::uint32_t>(key & 7);
    std::uint64_t len = 0;
    switch (wire) {
      case 0:
        if (!probe_varint(prefix, pos, len)) return prefix.size() < body_size ? BulkProbe::NeedMore : BulkProbe::None;
        continue;
      case 1: len = 8; break;
      case 5: len = 4; break;
      case 2:
        if (!probe_varint(prefix, pos, len)) return prefix.size() < body_size ? BulkProbe::NeedMore : BulkProbe::None;
        if (len > end - pos) return BulkProbe::None;
        break;
      default: return BulkProbe::None;
    }
    if (len > end - pos) return BulkProbe::None;
    if (wire == 2) {
      const bool into = (level == Level::Envelope && field == kVideoPacketField) ||
                        (level == Level::Envelope && field == kFileTransferField) ||
                        (level == Level::Transfer && field == kFileChunkField);
      if (into) {
        level = field == kVideoPacketField ? Level::Video : field == kFileTransferField ? Level::Transfer : Level::Chunk;
        end = pos + static_cast<std::size_t>(len);
        continue;
      }
      const bool bulk = (level == Level::Video && field == kVideoDataField) ||
                        (level == Level::Chunk && field == kChunkDataField);
      if (bulk && len >= min_length) {
        spot = BulkSpot{pos, static_cast<std::size_t>(len)};
        return BulkProbe::Found;
      }
    }
    pos += static_cast<std::size_t>(len);
  }
  return BulkProbe::None;
}

namespace {

template <typename Buffer>
void append_varint(Buffer& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

bool has_unknown_fields(const Message& m) { return !m.GetReflection()->GetUnknownFields(m).empty(); }

}  // namespace

bool encode_around_payload(const SessionMessage& message, std::size_t min_length, ByteBuffer& buffer,
                           std::size_t& prefix_end, std::span<const std::uint8_t>& payload) {
  if (!message.has_video_packet()) return false;
  const VideoPacket& packet = message.video_packet();
  if (packet.data().size() < min_length || has_unknown_fields(message) || has_unknown_fields(packet)) return false;
  for (const auto& r : packet.dirty_rects()) {
    if (has_unknown_fields(r)) return false;
  }
  // libprotobuf writes fields in the order of their numbers: the envelope's own fields, then the
  // packet (fields 1 to 7, the data as field 8, then field 9).
  SessionMessage envelope;
  envelope.set_type(message.type());
  envelope.set_sequence(message.sequence());
  envelope.set_timestamp(message.timestamp());
  VideoPacket before;
  before.set_codec(packet.codec());
  before.set_frame_id(packet.frame_id());
  before.set_capture_timestamp(packet.capture_timestamp());
  before.set_is_keyframe(packet.is_keyframe());
  before.set_screen_width(packet.screen_width());
  before.set_screen_height(packet.screen_height());
  *before.mutable_dirty_rects() = packet.dirty_rects();
  VideoPacket after;
  after.set_uncompressed_size(packet.uncompressed_size());
  const std::uint64_t data_len = packet.data().size();
  const std::uint64_t packet_len =
      before.ByteSizeLong() + 1 + varint_size(data_len) + data_len + after.ByteSizeLong();
  const std::size_t start = buffer.size();
  encode_plain(envelope, buffer);
  buffer.push_back(0x8A);  // field 17, length-delimited
  buffer.push_back(0x01);
  append_varint(buffer, packet_len);
  const std::size_t before_at = buffer.size();
  buffer.resize(before_at + before.ByteSizeLong());
  before.SerializeWithCachedSizesToArray(buffer.data() + before_at);
  buffer.push_back(0x42);  // field 8, length-delimited
  append_varint(buffer, data_len);
  prefix_end = buffer.size();
  const std::size_t after_at = buffer.size();
  buffer.resize(after_at + after.ByteSizeLong());
  after.SerializeWithCachedSizesToArray(buffer.data() + after_at);
  if (buffer.size() - start + data_len != message.ByteSizeLong()) {
    buffer.resize(start);
    return false;
  }
  payload = std::span(reinterpret_cast<const std::uint8_t*>(packet.data().data()), packet.data().size());
  return true;
}

}  // namespace loomview::proto
