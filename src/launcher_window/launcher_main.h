#pragma once

// The launcher process: one per data directory, the back end, the loopback page server on a run
// time of two threads, the page opened in the desktop's browser (or its address printed), and on
// the main thread the launcher window, or without a display a loop that waits for SIGINT or SIGTERM.

#include "common/error.h"
#include "launcher_window/launcher_tick.h"
#include "launcher_window/legacy_window_context.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::launcher_window {

inline constexpr std::string_view kRunningAt =
    "Zelvan Loomview is running. Open this address in a browser on this computer: ";
inline constexpr std::string_view kCannotOpenBrowser = kBrowserFailure;

// A file readable by the owner alone that sends a browser on to the page address, so that the
// address and its token never stand in a command line that any local user can read.
class PageRedirect {
 public:
  static PageRedirect create(const std::filesystem::path& folder, std::string_view url);
  PageRedirect() = default;
  PageRedirect(PageRedirect&& o) noexcept;
  PageRedirect& operator=(PageRedirect&& o) noexcept;
  PageRedirect(const PageRedirect&) = delete;
  PageRedirect& operator=(const PageRedirect&) = delete;
  ~PageRedirect();

  const std::filesystem::path& path() const { return path_; }
  bool exists() const { return !path_.empty(); }
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

struct LauncherRunOptions {
  // Opens a file with the desktop's handler; throws Error when it cannot.
  std::function<void(const std::filesystem::path&)> open_path;
  // Tells the user why a start failed once the back end runs (see run_native_launcher).
  std::function<void(const Error&)> report_failed_start;
  // Runs the window, its icon and the loop on this thread until the user exits (the Qt window,
  // qt::build_legacy_launcher_window); called only when a display can be reached.
  std::function<void(LegacyWindowContext)> run_window;
};

// The launcher role: one per data directory. When another launcher holds the directory, asks it
// to open its page again and returns (or throws when it cannot). Otherwise the window (when a
// display can be reached) or the headless loop runs until the user exits or a stop signal comes;
// the process then ends with status 0 without running static destructors, since the back end's
// worker never stops. A start that fails before the back end runs throws. One that fails after
// releases what it began (server, run time, page files, reopen socket, lease), hands the error to
// report_failed_start and ends the process with status 1, again without exit handlers: they
// would tear down libraries (OpenSSL's cleanup, Qt's statics) under the worker still using them.
void run_native_launcher(const std::optional<std::filesystem::path>& data_dir, LauncherRunOptions options = {});

}  // namespace loomview::launcher_window
