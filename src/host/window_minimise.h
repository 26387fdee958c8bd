#pragma once

// Minimises the host's open application windows at the start of a controlled session, so that
// the controller sees the desktop.

#include "platform/window_minimiser.h"

namespace loomview::host {

// Minimises every visible, not yet minimised window that has a minimise box and no owner; leaves
// the others as they are. Posts the requests without waiting. Throws Error "Cannot enumerate
// desktop applications: <system text>" when the windows cannot be listed.
void show_host_desktop(platform::DesktopWindows& windows);
void show_host_desktop();

}  // namespace loomview::host
