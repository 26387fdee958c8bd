/*
 * Judges from the environment whether a GUI could start: an offscreen Qt platform or a named
 * Wayland display is taken at its word, while an X11 display must accept a real connection.
 */
#include "platform/display_check.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace loomview::platform {

bool display_reachable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && std::string_view(platform).starts_with("offscreen")) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return true;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace loomview::platform
