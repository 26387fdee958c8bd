/*
 * Builds the envelopes that carry each kind of payload in a SessionMessage, and reads the command
 * back out of a control message. Every wrapper takes its payload by value and moves it into a
 * fresh message, so a caller that passes an rvalue hands over frames or file data without a copy.
 * A field that a wrapper does not set keeps its protobuf default.
 */
#include "proto/session_message.h"

namespace loomview::proto {

SessionMessage control_message(ControlCommand command) {
  SessionMessage m;
  m.set_type(kTypeControl);
  m.mutable_control()->set_command(static_cast<std::int32_t>(command));
  return m;
}

SessionMessage wrap_auth_challenge(AuthChallenge challenge) {
  SessionMessage m;
  m.set_type(kTypeAuthChallenge);
  m.set_sequence(1);
  *m.mutable_auth_challenge() = std::move(challenge);
  return m;
}

SessionMessage wrap_auth_response(AuthResponse response) {
  SessionMessage m;
  m.set_type(kTypeAuthResponse);
  m.set_sequence(1);
  *m.mutable_auth_response() = std::move(response);
  return m;
}

SessionMessage wrap_auth_result(AuthResult result, bool first_message) {
  SessionMessage m;
  m.set_type(kTypeAuthResult);
  m.set_sequence(first_message ? 1 : 2);
  *m.mutable_auth_result() = std::move(result);
  return m;
}

SessionMessage wrap_video_packet(VideoPacket packet) {
  SessionMessage m;
  m.set_type(kTypeVideoPacket);
  // The frame id and capture time must be read before the move below, which leaves packet with
  // unspecified contents.
  m.set_sequence(packet.frame_id());
  m.set_timestamp(packet.capture_timestamp());
  *m.mutable_video_packet() = std::move(packet);
  return m;
}

SessionMessage wrap_input_event(InputEvent event) {
  SessionMessage m;
  m.set_type(kTypeInputEvent);
  m.set_timestamp(event.timestamp());
  *m.mutable_input_event() = std::move(event);
  return m;
}

SessionMessage wrap_clipboard(ClipboardMessage clipboard) {
  SessionMessage m;
  m.set_type(kTypeClipboard);
  m.set_sequence(clipboard.sequence());
  *m.mutable_clipboard() = std::move(clipboard);
  return m;
}

SessionMessage wrap_file_transfer(FileTransferMessage transfer) {
  SessionMessage m;
  m.set_type(kTypeFileTransfer);
  *m.mutable_file_transfer() = std::move(transfer);
  return m;
}

ControlCommand control_command(const ControlMessage& message) {
  const auto raw = message.command();
  // The field is a plain integer, so a peer can send any number. The range is checked before the
  // cast: 17 passes through, while -1 and 18 both become Ping.
  if (raw < 0 || raw > static_cast<std::int32_t>(MoveToConsoleStatus)) return Ping;
  return static_cast<ControlCommand>(raw);
}

std::string control_command_name(ControlCommand command) { return ControlCommand_Name(command); }

}  // namespace loomview::proto
