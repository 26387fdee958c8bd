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

// Decodes exactly one frame body. Throws Error (kind ProtoErrorKind::Decode) whose text is
// "failed to decode Protobuf message: " with the path of fields, innermost first, and the reason.
SessionMessage decode_session_message(std::span<const std::uint8_t> bytes);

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
