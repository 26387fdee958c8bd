#pragma once

// The console move that the controller asks for: the host service attaches this remote session
// to the physical console, then the console display follows the controller.

#include "host/console_resolution.h"
#include "host_service/console_move_outcome.h"

#include <functional>
#include <string>
#include <string_view>

namespace loomview::host_service {
struct HostServiceClient;
}

namespace loomview::host {

// "Move", "AlreadyOnConsole", "NotDisconnected", "NoConsole".
std::string_view console_move_outcome_name(host_service::ConsoleMoveOutcome outcome);

struct ConsoleMoveReply {
  std::string message;  // for the controller
  bool succeeded = false;
};

// Blocks for up to 30 s waiting for the host service, then the pause after a move: run it on a
// blocking thread. Takes the console lock only to activate the console resolution.
ConsoleMoveReply move_host_session_to_console(const host_service::HostServiceClient& client,
                                              SharedConsoleResolution& console);
// The same over any mover (the host-service request with the on-request flag set); the mover
// throws Error when the move could not be made.
ConsoleMoveReply move_host_session_to_console(const std::function<host_service::ConsoleMoveOutcome()>& move,
                                              SharedConsoleResolution& console);

}  // namespace loomview::host
