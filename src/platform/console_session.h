#pragma once

// The machine's console session as the host needs it: which session this process runs in, which
// session owns the physical console, whether a session is unlocked, and locking the workstation.

#include <cstdint>
#include <memory>
#include <optional>

namespace loomview::platform {

class ConsoleSession {
 public:
  virtual ~ConsoleSession() = default;

  // The session of this process; nullopt when it cannot be read or the system has no sessions.
  virtual std::optional<std::uint32_t> process_session_id() = 0;
  // The session attached to the physical console; nullopt when there is none.
  virtual std::optional<std::uint32_t> active_console_session_id() = 0;
  // True only when the session is known to be active and unlocked.
  virtual bool session_unlocked(std::uint32_t session_id) = 0;
  // Locks the workstation; false when this system cannot do that.
  virtual bool lock_workstation() = 0;
};

// This system's probe.
std::shared_ptr<ConsoleSession> make_system_console_session();

}  // namespace loomview::platform
