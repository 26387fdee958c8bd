#pragma once

// A scriptable console-session probe for tests; it records what was asked of it.

#include "platform/console_session.h"

#include <mutex>

namespace loomview::platform {

class FakeConsoleSession final : public ConsoleSession {
 public:
  struct Calls {
    int process_session_id = 0;
    int active_console_session_id = 0;
    int session_unlocked = 0;
    int lock_workstation = 0;
  };

  // Scripting: the answers the probe gives.
  void set_process_session_id(std::optional<std::uint32_t> id);
  void set_active_console_session_id(std::optional<std::uint32_t> id);
  void set_unlocked(bool unlocked);
  void set_lock_available(bool available);

  Calls calls() const;

  std::optional<std::uint32_t> process_session_id() override;
  std::optional<std::uint32_t> active_console_session_id() override;
  bool session_unlocked(std::uint32_t session_id) override;
  bool lock_workstation() override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> process_session_;
  std::optional<std::uint32_t> console_session_;
  bool unlocked_ = false;
  bool lock_available_ = true;
  Calls calls_;
};

}  // namespace loomview::platform
