#include "platform/console_session.h"

namespace loomview::platform {
namespace {

// A Linux desktop has no numbered console sessions that a remote session could be moved into, so
// the probe never names one and the console-only steps above it never run.
class LinuxConsoleSession final : public ConsoleSession {
 public:
  std::optional<std::uint32_t> process_session_id() override { return std::nullopt; }
  std::optional<std::uint32_t> active_console_session_id() override { return std::nullopt; }
  bool session_unlocked(std::uint32_t) override { return false; }
  bool lock_workstation() override { return false; }
};

}  // namespace

std::shared_ptr<ConsoleSession> make_system_console_session() { return std::make_shared<LinuxConsoleSession>(); }

}  // namespace loomview::platform
