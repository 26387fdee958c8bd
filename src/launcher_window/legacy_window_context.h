#pragma once

// What the launcher start-up hands its window: the window itself (Qt) is in qt/, and the start-up
// reaches it through LauncherRunOptions::run_window, so this library links no toolkit.

#include "common/channel.h"
#include "launcher/launcher_backend.h"
#include "platform/instance_lease.h"
#include "web_ui/state_endpoint.h"
#include "web_ui/ui_server.h"

#include <functional>
#include <memory>

namespace loomview::launcher_window {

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

}  // namespace loomview::launcher_window
