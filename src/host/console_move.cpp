/*
 * Runs a mover that attaches the session to the console and turns its outcome, or its exception,
 * into a reply for the controller. Only a real move goes on to log, pause and activate the console
 * resolution in the shared state. The console mutex is held just to copy the services and later to
 * activate, not during the move or the pause.
 */
#include "host/console_move.h"

#include "common/error.h"
#include "common/log.h"
#include "host_service/host_service_client.h"

#include <fmt/format.h>

#include <exception>

namespace loomview::host {

using host_service::ConsoleMoveOutcome;

// The name also ends up in the refusal text sent to the controller.
std::string_view console_move_outcome_name(ConsoleMoveOutcome outcome) {
  switch (outcome) {
    case ConsoleMoveOutcome::Move: return "Move";
    case ConsoleMoveOutcome::AlreadyOnConsole: return "AlreadyOnConsole";
    case ConsoleMoveOutcome::NotDisconnected: return "NotDisconnected";
    case ConsoleMoveOutcome::NoConsole: return "NoConsole";
  }
  return "Unknown";
}

ConsoleMoveReply move_host_session_to_console(const host_service::HostServiceClient& client,
                                              SharedConsoleResolution& console) {
  // Capturing the client by reference is fine because the mover runs before this call returns.
  return move_host_session_to_console(
      [&client] { return host_service::move_session_to_console(client, /*on_request=*/true); }, console);
}

ConsoleMoveReply move_host_session_to_console(const std::function<ConsoleMoveOutcome()>& move,
                                              SharedConsoleResolution& console) {
  ConsoleMoveOutcome outcome;
  try {
    outcome = move();
  } catch (...) {
    // A throwing mover becomes a failed reply, and the console state stays untouched.
    const Error error = to_error(std::current_exception());
    return {fmt::format("The session could not be moved to the console: {}. Check service.log on the host.",
                        error.message()),
            false};
  }
  switch (outcome) {
    case ConsoleMoveOutcome::Move: {
      ConsoleServices services;
      {
        // The services are copied so that logging and the pause run without the mutex.
        std::lock_guard lock(console.mutex);
        services = console.state.services;
      }
      if (services.host_log) services.host_log("Session moved to the console on viewer request");
      log::write(kConsoleLogTarget, log::Level::info, "Host session moved to the console on viewer request",
                 {{"component", kConsoleLogComponent}, {"state", "moved_to_console"}});
      // Waits before the display is switched; other users of the state can take the mutex
      // meanwhile.
      if (services.sleep) services.sleep(kPauseAfterConsoleMove);
      {
        std::lock_guard lock(console.mutex);
        activate_console_resolution(console.state);
      }
      // The host service's client locks the console again when the session closes it.
      return {"The host session is now on the console and its Remote Desktop connection was closed. The host is "
              "locked again when this viewer disconnects.",
              true};
    }
    case ConsoleMoveOutcome::AlreadyOnConsole:
      // Counts as success, but does not activate the console resolution.
      return {"The host session is already on the console.", true};
    case ConsoleMoveOutcome::NotDisconnected:
    case ConsoleMoveOutcome::NoConsole:
      break;
  }
  return {fmt::format("Windows did not allow the move ({}).", console_move_outcome_name(outcome)), false};
}

}  // namespace loomview::host
