#pragma once

#include <cstdint>

namespace loomview::host_service {

// The outcome of moving a Remote Desktop session to the console, as the host service reports it.
enum class ConsoleMoveOutcome : std::uint8_t {
  Move = 1,              // the session was moved to the console
  AlreadyOnConsole = 2,
  NotDisconnected = 3,
  NoConsole = 4,
};

}  // namespace loomview::host_service
