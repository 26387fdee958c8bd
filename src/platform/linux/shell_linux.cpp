#include "platform/shell.h"

#include "common/error.h"
#include "platform/child_process.h"

#include <poll.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

namespace loomview::platform {
namespace {

// Runs program (looked up on PATH) with args and waits up to `wait` for it. Returns its exit, or
// nothing when it still runs; such a child is handed to a thread that reaps it.
std::optional<ChildExit> run_for(const char* program, std::vector<std::string> args, std::chrono::milliseconds wait) {
  ChildProcess child = ChildProcess::spawn(program, args, ChildOptions{.search_path = true});
  OwnedFd handle = child.open_exit_handle();
  pollfd p{handle.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc > 0) return child.wait();
  try {
    std::thread([c = std::move(child)]() mutable {
      try {
        (void)c.wait();
      } catch (const Error&) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the record kills and reaps it as it goes.
  }
  return std::nullopt;
}

std::string exit_status_text(const ChildExit& e) {
  if (e.code) return std::to_string(*e.code);
  return std::to_string(128 + e.signal.value_or(0));
}

class SystemShell final : public Shell {
 public:
  explicit SystemShell(SystemShellOptions options) : options_(options) {}

  void open_url(std::string_view url) override {
    check_web_address(url);
    const auto exit = run_for("xdg-open", {std::string(url)}, options_.wait);
    if (exit && !exit->success()) throw Error(std::string(kCouldNotOpenBrowser));
  }

  void open_path(const std::filesystem::path& path) override {
    // Absolute, so it can never read as an option of the opener.
    if (!path.is_absolute()) throw Error("Cannot open a relative path");
    const auto exit = run_for("xdg-open", {path.string()}, options_.wait);
    if (exit && !exit->success()) throw Error(std::string(kCouldNotOpenFile) + exit_status_text(*exit) + ")");
  }

  void lock_session() override {
    const auto exit = run_for("loginctl", {"lock-session"}, options_.wait);
    if (exit && !exit->success()) throw Error(std::string(kCouldNotLockSession));
  }

 private:
  SystemShellOptions options_;
};

}  // namespace

std::unique_ptr<Shell> make_system_shell(SystemShellOptions options) { return std::make_unique<SystemShell>(options); }

Shell& system_shell() {
  static SystemShell shell{SystemShellOptions{}};
  return shell;
}

}  // namespace loomview::platform
