/*
 * Keeps one wanted console size and tries to apply it through the display service. A controller
 * size or an activation sets pending_target, and match_console_resolution consumes it, or leaves
 * it for a later call when the desktop is not capturable or the switch is refused. The changed
 * flag records that a switch succeeded, and restore_console_resolution acts only on it. Returning
 * to a remote session clears both.
 */
#include "host/console_resolution.h"

#include "common/log.h"
#include "host/host_log.h"
#include "host_service/host_service_client.h"

#include <fmt/format.h>

#include <thread>

namespace loomview::host {

namespace {

using platform::DisplayModeChange;

void host_log(const ConsoleResolution& state, std::string_view message) {
  if (state.services.host_log) state.services.host_log(message);
}

// The component goes in front of the caller's fields.
void event(log::Level level, std::string_view message, log::Fields fields) {
  fields.insert(fields.begin(), log::Field("component", kConsoleLogComponent));
  log::write(kConsoleLogTarget, level, message, fields);
}

bool accepted_controller_size(std::uint32_t width, std::uint32_t height) {
  return width >= kMinControllerWidth && width <= kMaxControllerWidth && height >= kMinControllerHeight &&
         height <= kMaxControllerHeight;
}

}  // namespace

// The pointers refer to process-wide objects that the state does not own.
ConsoleServices process_console_services() {
  ConsoleServices services;
  services.desktop = &platform::process_desktop_probes();
  services.display = &platform::process_console_display_modes();
  services.host_log = [](std::string_view message) { append_client_log(message); };
  services.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return services;
}

ConsoleResolution new_console_resolution() {
  return new_console_resolution(host_service::is_console_session(), process_console_services());
}

ConsoleResolution new_console_resolution(bool on_console, ConsoleServices services) {
  ConsoleResolution state;
  state.active = on_console;
  state.services = std::move(services);
  return state;
}

void set_controller_display_size(ConsoleResolution& state, std::uint32_t width, std::uint32_t height) {
  if (!accepted_controller_size(width, height)) return;
  host_log(state, fmt::format("Controller display size {}x{}", width, height));
  // Recorded even while inactive, so a later activation can use it.
  state.controller_size = DisplaySize{width, height};
  if (state.active) {
    state.pending_target = DisplaySize{width, height};
    // A new size gets its full ten attempts, whatever the previous one used up.
    state.attempts = 0;
    match_console_resolution(state);
  }
}

// Returns false and changes nothing on the console or without desktop probes. controller_size
// survives a return to remote, so the next activation still prefers it.
bool note_rdp_size(ConsoleResolution& state, std::uint32_t width, std::uint32_t height) {
  if (state.services.desktop == nullptr || !state.services.desktop->is_remote_session()) return false;
  // Back in a remote session: a console change made earlier is forgotten and never restored.
  state.active = false;
  // Without this, restore_console_resolution would put a mode back for a change that no longer
  // counts.
  state.changed = false;
  state.pending_target.reset();
  state.rdp_size = DisplaySize{width, height};
  return true;
}

void activate_console_resolution(ConsoleResolution& state) {
  state.active = true;
  state.pending_target = state.controller_size ? state.controller_size : state.rdp_size;
  state.attempts = 0;
  // With neither size known the session is active but idle; the next accepted controller size is
  // then applied at once.
  if (!state.pending_target) host_log(state, "Console resolution: controller display size not yet known");
  match_console_resolution(state);
}

// Makes at most one switch per call and does no waiting, so retries depend on being called again.
// Once the target is settled or dropped, calls return false at the first line.
bool match_console_resolution(ConsoleResolution& state) {
  if (!state.pending_target) return false;
  // A locked console or another desktop in front: the target waits without using an attempt.
  if (state.services.desktop == nullptr || !state.services.desktop->user_desktop_capturable()) return false;
  if (state.services.display == nullptr) return false;
  const DisplaySize target = *state.pending_target;
  // Counted only after the checks above, so waiting on a locked console costs nothing.
  state.attempts += 1;
  const DisplayModeChange result = state.services.display->set_console_display_mode(target.width, target.height);
  switch (result.kind) {
    case DisplayModeChange::Kind::Changed:
      host_log(state, fmt::format("Console resolution changed to {}x{} (target {}x{})", result.width, result.height,
                                  target.width, target.height));
      event(log::Level::info, "Console resolution matched to the previous Remote Desktop size",
            {{"width", result.width}, {"height", result.height}});
      state.pending_target.reset();
      // Set only here: a mode that was already active needs no restore. An earlier true is kept by
      // the other outcomes, since that switch still has to be undone.
      state.changed = true;
      return true;
    case DisplayModeChange::Kind::AlreadyActive:
      host_log(state, fmt::format("Console resolution already {}x{}, the closest supported mode to {}x{} ({})",
                                  result.width, result.height, target.width, target.height,
                                  state.services.display->describe_display_modes()));
      event(log::Level::info, "Console already uses the closest supported resolution",
            {{"width", result.width},
             {"height", result.height},
             {"target_width", target.width},
             {"target_height", target.height}});
      state.pending_target.reset();
      return false;
    case DisplayModeChange::Kind::NoSuitableMode:
      host_log(state, "Console resolution: the display reports no selectable modes");
      event(log::Level::warn, "Console display reports no selectable resolutions", {});
      state.pending_target.reset();
      return false;
    case DisplayModeChange::Kind::Failed:
      host_log(state, fmt::format("Console resolution change to {}x{} refused (code {}, attempt {})", result.width,
                                  result.height, result.code, state.attempts));
      event(log::Level::warn, "Console resolution change refused; retrying",
            {{"width", result.width}, {"height", result.height}, {"code", result.code}, {"attempt", state.attempts}});
      // The target survives refusals 1 to 9 and is dropped on the 10th.
      if (state.attempts >= kConsoleAttemptsPerTarget) state.pending_target.reset();
      return false;
  }
  return false;
}

void restore_console_resolution(ConsoleResolution& state) {
  // Dropped even when nothing was changed, so a later match call cannot switch the display after
  // the session's end.
  state.pending_target.reset();
  if (!state.changed) return;
  // Cleared before the attempt, so a failed restore is reported once and not tried again.
  state.changed = false;
  const bool restored = state.services.display != nullptr && state.services.display->restore_display_mode();
  host_log(state, restored ? "Console resolution restored after the viewer disconnected"
                           : "Console resolution could not be restored; an RDP reconnect or restart restores it");
}

}  // namespace loomview::host
