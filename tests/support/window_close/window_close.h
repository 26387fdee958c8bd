#pragma once

// Asks a window to close as a window manager's close button does, for GUI tests. Apart from the
// tests that use it: Xlib's macros clash with names in their headers.

#include <string>

namespace loomview::testing {

// Sends WM_DELETE_WINDOW to the window on the named display; false when that display does not open
// or the event could not be sent.
bool request_window_close(const std::string& display, unsigned long window);

}  // namespace loomview::testing
