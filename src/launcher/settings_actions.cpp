/*
 * Carries out the actions on access settings, the recording folder, recordings, the activity
 * report and the update page. A handler does the work that can fail first and writes its status
 * text last, under the shared mutex, so an error leaves no false success on the page. Errors go up
 * as exceptions to the caller of the handler. The launcher context's own fields, such as the
 * access settings, are used without the mutex.
 */
#include "host/recording.h"
#include "launcher/launcher_actions.h"
#include "launcher/launcher_shell.h"
#include "signaling/records.h"

namespace loomview::launcher {
namespace {

using Lock = std::lock_guard<std::mutex>;

// The settings and the status change under one lock, so a reader does not see the new text beside
// the old settings.
void publish(LauncherContext& l, const AccessSettingsView& view, std::string status) {
  Lock lock(l.shared->mutex);
  publish_access_settings(l.shared->state, view);
  l.shared->state.status = std::move(status);
}

void set_status(LauncherContext& l, std::string status) {
  Lock lock(l.shared->mutex);
  l.shared->state.status = std::move(status);
}

}  // namespace

Handled access_config_action(ActionContext& c) {
  const Action& a = c.action;
  AccessRequest request;
  request.mode = a.id;
  request.ids = a.notes;
  request.record_auto_sessions = a.enabled;
  request.fps = a.fps;    // 0 keeps the current rate
  request.port = a.port;  // 0 keeps the current port
  request.allow_input = a.allow_input;
  request.allow_clipboard = a.allow_clipboard;
  request.allow_files = a.allow_files;
  request.lock_after_session = a.lock_after_session;
  // Updates the access settings in the launcher context and returns the view to show. If it
  // throws, the publish below does not run and the page keeps its former settings.
  const AccessSettingsView view = change_access_settings(c.launcher.access, request, c.launcher.data_dir);
  publish(c.launcher, view, "Access settings saved");
  return Handled::refresh;
}

Handled recording_folder_action(ActionContext& c) {
  const AccessSettingsView view = change_recording_folder(c.launcher.access, c.action.notes, c.launcher.data_dir);
  publish(c.launcher, view, "Recording folder selected");
  return Handled::refresh;
}

Handled play_recording_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  if (!l.signed_in) throw Error("Sign in to view recordings");
  // The player gets the path that the validation returns, not the text of the action. The choice
  // is checked against the folder in effect now.
  const std::filesystem::path file =
      host::validate_recording_choice(effective_recording_directory(l.access, l.data_dir), c.action.notes);
  open_with_shell(l.desktop_shell(), file);
  set_status(l, "Recording opened in your video player");
  return Handled::refresh;
}

Handled analytics_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  if (!l.signed_in) throw Error("Sign in to view connection analysis");
  std::string name, email;
  {
    // Copies the account texts so that the export below runs without the mutex.
    Lock lock(l.shared->mutex);
    name = l.shared->state.account_name;
    email = l.shared->state.account_email;
  }
  if (!l.export_activity_report) throw Error("Connection analysis is not available in this build");
  const std::filesystem::path report = l.export_activity_report(ActivityReportInput{l.store, l.data_dir, name, email});
  open_with_shell(l.desktop_shell(), report);
  set_status(l, "Connection analysis opened in your browser");
  return Handled::refresh;
}

Handled open_update_action(ActionContext& c) {
  open_in_browser(c.launcher.desktop_shell(), signaling::default_download_url());
  return Handled::refresh;
}

}  // namespace loomview::launcher
