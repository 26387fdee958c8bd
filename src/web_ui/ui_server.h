#pragma once

// The loopback HTTP server of the launcher page: 127.0.0.1 on a port the system picks, a fresh
// token and nonce per start, the guard in front of the five routes. /state answers from snapshots
// of the launcher state; /action hands page actions to the launcher's queue without waiting and
// picker requests to the main thread.
//
// Use (the launcher's main thread):
//   boost::asio::io_context io(2);                       // run by two threads
//   auto native = make_channel<NativeRequest>(kNativeRequestCapacity);
//   UiServerHandle ui = run_browser_ui_server(io.get_executor(), launcher, native.sender);
//   ... open ui.open_url; take native.receiver's requests on the UI timer; browser_page_active(*ui.last_poll)
//   stop_ui_server(ui);                                  // then give the run time 2 s to end

#include "common/channel.h"
#include "common/one_shot.h"
#include "launcher/launcher_backend.h"
#include "web_ui/request_guard.h"
#include "web_ui/state_endpoint.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace loomview::web_ui {

enum class NativeRequest { view_recordings, choose_recording_folder };

inline constexpr std::size_t kNativeRequestCapacity = 1;
inline constexpr std::size_t kMaxUiConnections = 64;

struct UiServerOptions {
  std::chrono::milliseconds route_deadline{kRouteDeadline};
  // A head must be whole this long after the connection opened or the last answer was sent.
  std::chrono::milliseconds head_deadline{5000};
  std::size_t max_connections = kMaxUiConnections;
};

struct UiServerCore;

struct UiServerHandle {
  std::optional<OneShot> shutdown;
  std::string open_url;  // origin + "/#" + token
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<LastPoll> last_poll;
  std::shared_ptr<UiServerCore> serve_task;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 on a free port and starts serving on ex, which the caller runs (on two threads);
// returns once the listener is bound. Throws Error when binding fails. The server keeps its own
// copy of the launcher handle and of the native-request sender.
UiServerHandle run_browser_ui_server(boost::asio::any_io_executor ex, launcher::LauncherHandle launcher,
                                     Sender<NativeRequest> native_requests, UiServerOptions options = {});

// Sets closing (every later request is 503), stops accepting and lets go of the handle's cells.
void stop_ui_server(UiServerHandle& handle);

}  // namespace loomview::web_ui
