#pragma once

// The loopback HTTP server of the launcher page: 127.0.0.1 on a port the system picks, a fresh
// token and nonce per start, the guard in front of the five routes.

#include "common/channel.h"
#include "common/one_shot.h"
#include "launcher/action_queue.h"
#include "launcher/launcher_state.h"
#include "web_ui/request_guard.h"
#include "web_ui/state_endpoint.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace loomview::web_ui {

enum class NativeRequest { view_recordings, choose_recording_folder };

inline constexpr std::size_t kNativeRequestCapacity = 1;
inline constexpr std::size_t kMaxUiConnections = 64;

// What the server needs of the launcher back end.
struct UiBackend {
  std::function<launcher::LauncherState()> snapshot;  // runs on the blocking pool
  std::function<bool()> authenticated;                // read under the state lock
  std::function<void(launcher::Action)> submit;       // never waits
};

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

// Binds and starts serving on ex (the caller runs it, on two threads); throws when binding fails.
UiServerHandle run_browser_ui_server(boost::asio::any_io_executor ex, UiBackend backend,
                                     Sender<NativeRequest> native_requests, UiServerOptions options = {});

// Sets closing (every later request is 503), stops accepting and lets go of the handle's cells.
void stop_ui_server(UiServerHandle& handle);

}  // namespace loomview::web_ui
