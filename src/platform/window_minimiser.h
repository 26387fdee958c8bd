#pragma once

// The desktop's top-level application windows, so that the host can minimise them at the start
// of a controlled session and the controller sees the desktop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace loomview::platform {

// The window style bit of a window that can be minimised.
inline constexpr std::uint32_t kWindowStyleMinimizeBox = 0x00020000;

using WindowId = std::uint64_t;

struct TopLevelWindow {
  WindowId id = 0;
  std::uint32_t style = 0;  // kWindowStyleMinimizeBox when it can be minimised
  bool visible = false;
  bool minimised = false;
  bool has_owner = false;  // a dialog or tool window that belongs to another window
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // Visits every top-level window; the system's error text when the windows cannot be listed.
  virtual std::optional<std::string> enumerate_top_level_windows(
      const std::function<void(const TopLevelWindow&)>& visit) = 0;
  // Asks for the window to be minimised without waiting for it.
  virtual void minimise_async(WindowId window) = 0;
};

// The machine's windows (the window manager's client list on the X display).
std::shared_ptr<DesktopWindows> make_desktop_windows();

}  // namespace loomview::platform
