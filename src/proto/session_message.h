#pragma once

// The session message schema (generated) and the helpers every session role uses with it.

#include "common/error.h"
#include "proto/session.pb.h"

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace loomview::proto {

enum class ProtoErrorKind { Encode, Decode };

// Kind numbers written in SessionMessage.type: the payload's tag minus 9.
inline constexpr std::int32_t kTypeAuthChallenge = 1;
inline constexpr std::int32_t kTypeAuthResponse = 2;
inline constexpr std::int32_t kTypeAuthResult = 3;
inline constexpr std::int32_t kTypeControl = 7;
inline constexpr std::int32_t kTypeVideoPacket = 8;
inline constexpr std::int32_t kTypeInputEvent = 9;
inline constexpr std::int32_t kTypeClipboard = 10;
inline constexpr std::int32_t kTypeFileTransfer = 11;

// An allocator whose value-less construct leaves the bytes as they are: growing a byte buffer then
// costs no fill of bytes that are about to be overwritten anyway.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A growable byte buffer whose resize does not zero-fill; kept by frame writers and readers.
using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Appends the encoding of message to buffer. Throws Error (kind ProtoErrorKind::Encode) only when the
// buffer cannot hold the encoded length.
void encode_session_message(const SessionMessage& message, std::vector<std::uint8_t>& buffer);
void encode_session_message(const SessionMessage& message, ByteBuffer& buffer);

// For a screen packet whose data has at least min_length bytes: appends its encoding to buffer except
// for the data, which stays where it is: prefix_end is where the data belongs in buffer, payload the
// data itself. Buffer up to prefix_end, then payload, then the rest of buffer are byte for byte
// what encode_session_message writes. False, with buffer unchanged, for any other message.
bool encode_around_payload(const SessionMessage& message, std::size_t min_length, ByteBuffer& buffer,
                           std::size_t& prefix_end, std::span<const std::uint8_t>& payload);

// Decodes exactly one frame body. Throws Error (kind ProtoErrorKind::Decode) whose text is
// "failed to decode Protobuf message: " with the path of fields, innermost first, and the reason.
SessionMessage decode_session_message(std::span<const std::uint8_t> bytes);

// The same for a body whose bulk payload (the bytes value found by find_bulk_payload) was read
// apart from the rest: head is the body before it, tail the body after it. payload is moved into the
// message rather than copied. Same result and same errors as decoding the body in one piece.
SessionMessage decode_session_message(std::span<const std::uint8_t> head, std::string& payload,
                                      std::span<const std::uint8_t> tail);

// Where the bulk payload of a frame body lies: the data of a screen packet or of a file chunk.
struct BulkSpot {
  std::size_t offset = 0;  // of the first payload byte in the body
  std::size_t length = 0;
};
enum class BulkProbe { Found, NeedMore, None };

// Looks for a bulk payload of at least min_length bytes from the first bytes of a body of body_size
// bytes: Found with its place, NeedMore when the prefix ends before the answer, None when there is
// none (or the body is not what it should be; decoding it whole then says why).
BulkProbe find_bulk_payload(std::span<const std::uint8_t> prefix, std::size_t body_size, std::size_t min_length,
                            BulkSpot& spot);

// A SessionMessage carrying one control request: type 7, the command, every other field default.
SessionMessage control_message(ControlCommand command);

// Envelopes for each kind that is sent, with type, sequence and timestamp as the receiver's peers
// expect them: sequence 1 and 2 for the authentication exchange, the frame id and capture time for
// screen packets, the event time for input, the clipboard's own sequence for clipboard text.
SessionMessage wrap_auth_challenge(AuthChallenge challenge);
SessionMessage wrap_auth_response(AuthResponse response);
// first_message: the host's very first message (a lockout refusal before any challenge).
SessionMessage wrap_auth_result(AuthResult result, bool first_message);
SessionMessage wrap_video_packet(VideoPacket packet);
SessionMessage wrap_input_event(InputEvent event);
SessionMessage wrap_clipboard(ClipboardMessage clipboard);
SessionMessage wrap_file_transfer(FileTransferMessage transfer);

// The command of a control message: 0..17 as is, any other value reads as Ping.
ControlCommand control_command(const ControlMessage& message);
std::string control_command_name(ControlCommand command);

}  // namespace loomview::proto
