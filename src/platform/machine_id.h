#pragma once

// What the stored sign-in binds itself to: a stable identifier of this machine, with the host
// name as the fallback, and the name under which the computer registers. Nothing here starts a
// program.

#include <memory>
#include <optional>
#include <string>

namespace loomview::platform {

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;

  // The machine's identifier, nullopt when none can be read.
  virtual std::optional<std::string> machine_id() = 0;
  // The system's own host name, nullopt when it has none that is valid text.
  virtual std::optional<std::string> system_host_name() = 0;
};

// /etc/machine-id, else the D-Bus copy; the host name from gethostname().
std::shared_ptr<MachineIdentity> make_system_machine_identity();

// "linux:" and the machine identifier, else "fallback:linux:" and the host name: COMPUTERNAME,
// HOSTNAME (each when set and valid UTF-8), the system's host name, else "unknown-host".
std::string machine_binding(MachineIdentity& identity);

// The computer's name for registration: COMPUTERNAME (an empty value counts as set), HOSTNAME,
// the system's host name, else "Remote computer". Not shortened here.
std::string computer_name(MachineIdentity& identity);

}  // namespace loomview::platform
