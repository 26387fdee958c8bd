#pragma once

// What /state and /action do with the launcher's records, apart from the network.

#include "launcher/action_queue.h"
#include "launcher/launcher_state.h"
#include "web_ui/ui_routes.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace loomview::web_ui {

// Signed out, nothing of the account's devices, history or identity leaves the process; the
// signaling address never does.
void redact_signed_out_state(launcher::LauncherState& state);

// Redacts the snapshot and writes its JSON; nothing when it would exceed the /state limit.
std::optional<std::string> build_state_body(launcher::LauncherState snapshot);

// An /action body read into an Action, or the refusal (400 for syntax, 422 for the rest).
std::variant<launcher::Action, BodyRefusal> read_page_action(std::string_view body);

// The time of the latest /state request.
class LastPoll {
 public:
  void record(std::chrono::steady_clock::time_point when) {
    std::lock_guard lock(mutex_);
    at_ = when;
  }
  std::optional<std::chrono::steady_clock::time_point> get() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// A page polled within the last 3 whole seconds.
bool browser_page_active(const LastPoll& last_poll,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace loomview::web_ui
