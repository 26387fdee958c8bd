#include "proto/session_message.h"

namespace loomview::proto {

SessionMessage control_message(ControlCommand command) {
  SessionMessage m;
  m.set_type(kTypeControl);
  m.mutable_control()->set_command(static_cast<std::int32_t>(command));
  return m;
}

ControlCommand control_command(const ControlMessage& message) {
  const auto raw = message.command();
  if (raw < 0 || raw > static_cast<std::int32_t>(MoveToConsoleStatus)) return Ping;
  return static_cast<ControlCommand>(raw);
}

std::string control_command_name(ControlCommand command) { return ControlCommand_Name(command); }

}  // namespace loomview::proto
