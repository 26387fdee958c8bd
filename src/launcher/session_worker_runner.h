#pragma once

// The session worker's session: the route to the host behind a loopback bridge, the controller
// session with its viewer window, and the history row that tracks it.

#include "launcher/session_worker.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace loomview::launcher {

inline constexpr std::string_view kLauncherClosedSessionStopped = "Launcher closed; remote session stopped";

// Selects the route (raced against the stop signal), runs the controller session on it (a stop
// cuts the route, so that the session and its window wind down, and counts as interrupted), then
// closes the history row. Throws an error that came before the session could run.
boost::asio::awaitable<Outcome> run_launcher_session(SessionWorkerRun run);

}  // namespace loomview::launcher
