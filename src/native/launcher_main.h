#pragma once

// The launcher process: one per data directory, the back end, the loopback page server on a run
// time of two threads, the page opened in the desktop's browser (or its address printed), and the
// main thread waiting for SIGINT or SIGTERM.

#include "common/file_lock.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::native {

inline constexpr std::string_view kRunningAt =
    "Zelvan Loomview is running. Open this address in a browser on this computer: ";
inline constexpr std::string_view kCannotOpenBrowser =
    "Cannot open your default browser. Set a compatible browser as default, then choose Open in browser.";

// One launcher per data directory: an exclusive lock on config/launcher.lock, held for the life of
// the process. A second holder fails with "Cannot reopen the running application".
FileLock acquire_launcher_lock(const std::filesystem::path& data_dir);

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
};

// The launcher role. Returns only by throwing (the start failed); a stop by signal ends the process
// with status 0 without running static destructors, since the back end's worker never stops.
void run_native_launcher(const std::optional<std::filesystem::path>& data_dir, LauncherRunOptions options = {});

}  // namespace loomview::native
