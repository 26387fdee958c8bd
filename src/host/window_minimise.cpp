/*
 * Asks the platform for the host's top-level windows and requests minimising for those that pass
 * the filter, on a given window system or the real one.
 */
#include "host/window_minimise.h"

#include "common/error.h"

#include <string>

namespace loomview::host {

void show_host_desktop(platform::DesktopWindows& windows) {
  const auto error = windows.enumerate_top_level_windows([&windows](const platform::TopLevelWindow& w) {
    if ((w.style & platform::kWindowStyleMinimizeBox) != 0 && w.visible && !w.minimised && !w.has_owner) {
      // Style bits are masked, so other bits do not matter.
      windows.minimise_async(w.id);
    }
  });
  if (error) throw Error("Cannot enumerate desktop applications: " + *error);
}

void show_host_desktop() {
  const auto windows = platform::make_desktop_windows();
  show_host_desktop(*windows);
}

}  // namespace loomview::host
