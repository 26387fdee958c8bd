#pragma once

// The session worker's session: the route to the host behind a loopback bridge, the controller
// session with its viewer window, and the history row that tracks it.

#include "launcher/session_worker.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace loomview::launcher {

inline constexpr std::string_view kLauncherClosedSessionStopped = "Launcher closed; remote session stopped";

// Selects the route (raced against the stop signal) when the request has relay credentials, else
// connects to the request's endpoint; runs the controller session, then closes the history row.
// A stop by a byte (the user's Disconnect) ends the session as the viewer's Disconnect does:
// completed, without an error. The end of input (the launcher closed or went away) cuts the
// route and counts as interrupted. Throws an error that came before the session could run.
boost::asio::awaitable<Outcome> run_launcher_session(SessionWorkerRun run);

}  // namespace loomview::launcher
