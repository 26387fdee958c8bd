#pragma once

// The launcher's native window, its notification-area icon and the main thread's loop, on Qt
// Widgets. The window is a fallback: with an icon in the notification area it stays hidden and its
// close box only hides it. No Qt header here, so the launcher start-up includes it freely.

#include "common/channel.h"
#include "launcher/launcher_backend.h"
#include "platform/instance_lease.h"
#include "web_ui/state_endpoint.h"
#include "web_ui/ui_server.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace loomview::native {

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

struct LegacyWindowContext {
  launcher::LauncherHandle launcher;
  std::shared_ptr<web_ui::LastPoll> page_activity;
  // The picker requests of the page's /action route; taken on every tick.
  Receiver<web_ui::NativeRequest>* native_requests = nullptr;
  // Opens the page in the default browser and says whether that worked. It may wait for the
  // browser, so it runs on a thread of its own, never on the window's.
  std::function<bool()> open_page;
  // Reopen requests of later starts reach the window through this registration.
  platform::InstanceLeases* leases = nullptr;
  const platform::ApplicationLease* lease = nullptr;
  // Readable once SIGTERM or SIGINT is pending: the loop ends without the exit question.
  int stop_fd = -1;
  // More work of the launcher on every tick, after the window's own (short: it runs on the
  // window's thread).
  std::function<void()> on_tick;
};

// Runs the window, the icon and the loop on this thread until the user exits (or a stop signal
// arrives). Uses the application object that exists, else makes one for the call. Throws Error
// when the window cannot be set up; nothing set up so far is left behind then.
void build_legacy_launcher_window(LegacyWindowContext context);

}  // namespace loomview::native
