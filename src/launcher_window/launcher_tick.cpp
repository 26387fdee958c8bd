/*
 * Turns tray commands, native picker requests and launcher state into calls on the
 * LauncherSurface, and passes picked paths on through submit. A tick drains both queues first,
 * then takes a fresh snapshot to decide whether the page must be opened. Exit requests from the
 * tray, the button and a close without a tray meet in exit_request. ask_exit and the pickers can
 * re-enter tick, so exit_box_open_ and picker_open_ are set around those calls and checked before
 * another box or picker opens.
 */
#include "launcher_window/launcher_tick.h"

namespace loomview::launcher_window {

LauncherTick::LauncherTick(LauncherSurface& surface, TickSources sources, bool has_tray)
    : surface_(surface), sources_(std::move(sources)), has_tray_(has_tray) {}

void LauncherTick::start() {
  if (!has_tray_) surface_.show_window();
}

void LauncherTick::tick() {
  take_tray_commands();
  take_native_requests();
  reopen_page_if_needed();
}

void LauncherTick::open_clicked() { surface_.start_browser_open(); }

void LauncherTick::exit_clicked() { exit_request(); }

void LauncherTick::close_requested() {
  if (has_tray_) {
    surface_.hide_window();
  } else {
    exit_request();
  }
}

void LauncherTick::reopen_requested() { surface_.start_browser_open(); }

void LauncherTick::browser_opened(bool ok) {
  if (!ok) {
    surface_.set_status_text(kBrowserFailure);
    surface_.show_window();
  } else if (has_tray_) {
    surface_.hide_window();
  }
}

void LauncherTick::exit_request() {
  // The question runs a nested loop; a second request from inside it would stack a second box.
  if (exit_box_open_) return;
  const launcher::LauncherState state = sources_.snapshot();
  if (!state.hosting && state.active_sessions.empty()) {
    surface_.quit();
    return;
  }
  exit_box_open_ = true;
  const bool yes = surface_.ask_exit();
  exit_box_open_ = false;
  if (yes) surface_.quit();
}

void LauncherTick::take_tray_commands() {
  while (auto command = sources_.next_tray_command()) {
    switch (*command) {
      case TrayCommand::open_in_browser:
        surface_.start_browser_open();
        break;
      case TrayCommand::exit:
        exit_request();
        break;
      case TrayCommand::tray_lost:
        // Clearing has_tray_ makes a later close ask to exit instead of hiding a window that no
        // icon could bring back.
        if (has_tray_) {
          has_tray_ = false;
          surface_.remove_tray();
        }
        surface_.show_window();
        break;
    }
  }
}

void LauncherTick::take_native_requests() {
  while (auto request = sources_.next_native_request()) {
    // A picker runs its own loop, so a request can arrive while one is shown: it is dropped.
    if (picker_open_ || !sources_.snapshot().authenticated) continue;
    run_picker(*request);
  }
}

void LauncherTick::run_picker(web_ui::NativeRequest request) {
  const std::string start = sources_.snapshot().recording_directory;
  picker_open_ = true;
  std::optional<std::string> chosen;
  std::string action;
  if (request == web_ui::NativeRequest::choose_recording_folder) {
    chosen = surface_.choose_folder(kFolderPickerTitle, start);
    action = "recording_folder";
  } else {
    chosen = surface_.choose_file(kRecordingPickerTitle, start, kRecordingFilterName, kRecordingExtension);
    action = "play_recording";
  }
  picker_open_ = false;
  if (!chosen) return;
  launcher::Action queued;
  queued.action = std::move(action);
  queued.notes = std::move(*chosen);
  sources_.submit(std::move(queued));
}

void LauncherTick::reopen_page_if_needed() {
  const launcher::LauncherState state = sources_.snapshot();
  std::optional<std::string> announce;
  if (state.incoming && !state.automatic_accept) announce = state.incoming->session_id;
  // A request that vanishes or changes loses its opened mark, so "a", nothing, "a" opens the page
  // twice.
  if (!announce || announce != announced_incoming_) opened_for_incoming_.reset();
  announced_incoming_ = announce;

  std::set<std::string> pending;
  bool new_pending = false;
  for (const auto& entry : state.pending) {
    pending.insert(entry.history_id);
    if (!seen_pending_.contains(entry.history_id)) new_pending = true;
  }
  // The set is replaced, not merged, so an id that leaves and returns counts as new. It is stored
  // even while a page is active, so that entry alone opens nothing later.
  seen_pending_ = std::move(pending);

  if (!announce) {
    if (new_pending && !sources_.page_active()) surface_.start_browser_open();
    return;
  }
  // The mark is set only after a real open: a request that arrives while a page is active stays
  // due until the page stops polling.
  if ((announce != opened_for_incoming_ || new_pending) && !sources_.page_active()) {
    surface_.start_browser_open();
    opened_for_incoming_ = announce;
  }
}

bool TrayPresence::lost_after(bool available) {
  if (available) {
    missing_ = 0;
    return false;
  }
  // With a limit of 10, nine misses return false and the tenth passes. Nothing clears reported_,
  // so true is returned at most once per object.
  if (reported_ || ++missing_ < kTrayMissingTicks) return false;
  reported_ = true;
  return true;
}

}  // namespace loomview::launcher_window
