#pragma once

// The launcher's native window, its notification-area icon and the main thread's loop, on Qt
// Widgets. The window is a fallback: with an icon in the notification area it stays hidden and its
// close box only hides it. No Qt header here, so the program's entry includes it freely.

#include "launcher_window/legacy_window_context.h"

#include <string>
#include <string_view>

namespace loomview::launcher_window::qt {

inline constexpr std::string_view kWindowMessage =
    "Zelvan Loomview is running. Use the browser for Login, Connections and Settings. Closing its tab keeps this "
    "application running in the tray.";
inline constexpr std::string_view kOpenButtonText = "Open in browser";
inline constexpr std::string_view kExitButtonText = "Exit application";
inline constexpr std::string_view kTrayOpenItem = "Open Zelvan Loomview in browser";
inline constexpr std::string_view kTrayExitItem = "Exit Zelvan Loomview";

// "Zelvan Loomview 0.2.1 - Legacy".
std::string legacy_window_title();
// "Zelvan Loomview 0.2.1 — double-click to open".
std::string tray_tip();

// Runs the window, the icon and the loop on this thread until the user exits (or a stop signal
// arrives). Uses the application object that exists, else makes one for the call. Throws Error
// when the window cannot be set up; nothing set up so far is left behind then.
void build_legacy_launcher_window(LegacyWindowContext context);

}  // namespace loomview::launcher_window::qt
