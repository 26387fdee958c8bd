#pragma once

// The desktop's shell: open a web address in the default browser, open a file with the program
// associated with it, lock the user's session. On Linux these run xdg-open and loginctl with the
// address or path as one argument of their own; no shell ever sees it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

namespace loomview::platform {

inline constexpr std::string_view kOnlyWebAddresses = "Only absolute http and https addresses can be opened";
inline constexpr std::string_view kCouldNotOpenBrowser = "Could not open the browser";
inline constexpr std::string_view kCouldNotLockSession = "Windows could not lock the workstation";
// Followed by the opener's exit status and ")".
inline constexpr std::string_view kCouldNotOpenFile = "Windows could not open the selected file (ShellExecute error ";

class Shell {
 public:
  virtual ~Shell() = default;
  // An absolute http or https address; anything else is refused before any program starts.
  // Throws loomview::Error.
  virtual void open_url(std::string_view url) = 0;
  // An absolute path, as it is. Throws loomview::Error.
  virtual void open_path(const std::filesystem::path& path) = 0;
  // Throws loomview::Error.
  virtual void lock_session() = 0;
};

// Throws kOnlyWebAddresses unless text is an absolute http or https address with a host.
void check_web_address(std::string_view text);

struct SystemShellOptions {
  // How long a started opener is waited for; one still running then counts as done (it may be the
  // browser itself) and is reaped by a thread of its own.
  std::chrono::milliseconds wait{10'000};
};

std::unique_ptr<Shell> make_system_shell(SystemShellOptions options = {});
// One shared instance with the default options.
Shell& system_shell();

}  // namespace loomview::platform
