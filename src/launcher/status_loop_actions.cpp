/*
 * Finds the handler for an action name in one constant table and runs it on the worker thread. An
 * action passes the required-update check, then its handler. If the handler returns
 * Handled::refresh, the saved devices are read again into the shared state. A handler reports
 * failure by throwing, which skips that refresh.
 */
#include "launcher/status_loop.h"

#include "launcher/launcher_actions.h"

#include "launcher/status_loop_texts.h"
#include "store/library.h"

namespace loomview::launcher {
namespace {

Handled refresh_only(ActionContext&) { return Handled::refresh; }

// An Error ends up in clipboard_status and the action still succeeds. The revision rises on
// failure too, so the same text twice in a row can be told apart.
Handled copy_id(ActionContext& c) {
  std::string outcome = "Remote ID copied to clipboard";
  try {
    // The clipboard is passed as a callable and opened inside the try, so an opening error becomes
    // the outcome text as well.
    copy_remote_id(c.launcher.signed_in, c.action.id,
                   [&]() -> platform::Clipboard& { return c.launcher.desktop_clipboard(); });
  } catch (const Error& e) {
    outcome = std::string("Cannot copy Remote ID: ") + e.what();
  }
  // Locked only after the clipboard work, so a slow desktop does not hold up readers of the state.
  std::lock_guard lock(c.launcher.shared->mutex);
  c.launcher.shared->state.clipboard_revision += 1;
  c.launcher.shared->state.clipboard_status = std::move(outcome);
  return Handled::refresh;
}

// The page's names first, then the internal ones. Columns: name, handler, the page may post it,
// also while signed out, it runs while an update is required.
constexpr bool kPage = true;
constexpr bool kSignedOut = true;
constexpr bool kDuringUpdate = true;
// Means false in each of the three flag columns, so a flag's position alone gives its meaning.
constexpr bool kNo = false;
constexpr ActionEntry kActions[] = {
    {"request_otp", request_otp_action, kPage, kSignedOut, kNo},
    {"verify_otp", verify_otp_action, kPage, kSignedOut, kNo},
    {"reset_otp", reset_otp_action, kPage, kSignedOut, kNo},
    {"refresh", refresh_only, kPage, kSignedOut, kNo},
    {"logout", logout_action, kPage, kNo, kDuringUpdate},
    {"logout_all", logout_all_action, kPage, kNo, kDuringUpdate},
    {"open_update", open_update_action, kPage, kNo, kDuringUpdate},
    {"disconnect_session", disconnect_session_action, kPage, kNo, kDuringUpdate},
    {"registered_devices", registered_devices_action, kPage, kNo, kNo},
    {"connect", connect_action, kPage, kNo, kNo},
    {"accept", accept_action, kPage, kNo, kNo},
    {"reject", reject_action, kPage, kNo, kNo},
    {"save", save_action, kPage, kNo, kNo},
    {"edit", edit_action, kPage, kNo, kNo},
    {"delete", delete_action, kPage, kNo, kNo},
    {"history", history_action, kPage, kNo, kNo},
    {"history_comment", history_comment_action, kPage, kNo, kNo},
    {"comment", comment_action, kPage, kNo, kNo},
    {"skip", skip_action, kPage, kNo, kNo},
    {"copy_id", copy_id, kPage, kNo, kNo},
    {"access_config", access_config_action, kPage, kNo, kNo},
    {"analytics", analytics_action, kPage, kNo, kNo},
    {"host_stopped", host_stopped_action, kNo, kNo, kDuringUpdate},
    {"social", social_action, kNo, kNo, kNo},
    {"social_complete", social_complete_action, kNo, kNo, kNo},
    {"configure_api", configure_api_action, kNo, kNo, kNo},
    {"connection_status", connection_status_action, kNo, kNo, kNo},
    {"connected", connected_action, kNo, kNo, kNo},
    {"finished", finished_action, kNo, kNo, kNo},
    {"failed", failed_action, kNo, kNo, kNo},
    {"host_status", host_status_action, kNo, kNo, kNo},
    {"recording_folder", recording_folder_action, kNo, kNo, kNo},
    {"play_recording", play_recording_action, kNo, kNo, kNo},
};

void refresh_after_success(LauncherContext& c) {
  std::vector<store::SavedDevice> devices = store::list_saved_devices(c.store, "");
  // Must precede the move below, which leaves the local list without its devices.
  std::string last = describe_last_connection(devices);
  std::lock_guard lock(c.shared->mutex);
  c.shared->state.devices = std::move(devices);
  c.shared->state.last_connection = std::move(last);
  c.shared->state.revision += 1;
}

}  // namespace

std::span<const ActionEntry> launcher_action_table() { return kActions; }

// Matches the exact name and returns the first hit, a pointer into the static table that callers
// may keep; nullptr if there is none.
const ActionEntry* find_launcher_action(std::string_view name) {
  for (const ActionEntry& entry : kActions) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void handle_launcher_action(ActionContext& context) {
  const ActionEntry* entry = find_launcher_action(context.action.action);
  // An unknown name also gets the update text while an update is required, because a null entry
  // cannot carry the permission.
  if (context.launcher.update_required && !(entry && entry->during_required_update)) {
    throw Error(std::string(kUpdateRequiredText));
  }
  if (!entry) throw Error(std::string(kUnknownAction));
  if (entry->handler(context) == Handled::refresh) refresh_after_success(context.launcher);
}

}  // namespace loomview::launcher
