#include "launcher/status_loop.h"

#include "launcher/launcher_actions.h"

#include "launcher/status_loop_texts.h"
#include "store/library.h"

#include <array>

namespace loomview::launcher {
namespace {

// Names that still run while an update is required.
constexpr std::array<std::string_view, 5> kAllowedWhileUpdateRequired = {"logout", "logout_all", "open_update",
                                                                          "host_stopped", "disconnect_session"};

Handled refresh_only(ActionContext&) { return Handled::refresh; }

Handled copy_id(ActionContext& c) {
  std::string outcome = "Remote ID copied to clipboard";
  try {
    copy_remote_id(c.launcher.signed_in, c.action.id,
                   [&]() -> platform::Clipboard& { return c.launcher.desktop_clipboard(); });
  } catch (const Error& e) {
    outcome = std::string("Cannot copy Remote ID: ") + e.what();
  }
  std::lock_guard lock(c.launcher.shared->mutex);
  c.launcher.shared->state.clipboard_revision += 1;
  c.launcher.shared->state.clipboard_status = std::move(outcome);
  return Handled::refresh;
}

constexpr ActionEntry kActions[] = {
    {"request_otp", request_otp_action},
    {"verify_otp", verify_otp_action},
    {"reset_otp", reset_otp_action},
    {"social", social_action},
    {"social_complete", social_complete_action},
    {"logout", logout_action},
    {"logout_all", logout_all_action},
    {"registered_devices", registered_devices_action},
    {"configure_api", configure_api_action},
    {"connect", connect_action},
    {"connection_status", connection_status_action},
    {"connected", connected_action},
    {"finished", finished_action},
    {"failed", failed_action},
    {"disconnect_session", disconnect_session_action},
    {"accept", accept_action},
    {"reject", reject_action},
    {"host_status", host_status_action},
    {"host_stopped", host_stopped_action},
    {"save", save_action},
    {"edit", edit_action},
    {"delete", delete_action},
    {"history", history_action},
    {"history_comment", history_comment_action},
    {"comment", comment_action},
    {"skip", skip_action},
    {"refresh", refresh_only},
    {"copy_id", copy_id},
    {"access_config", access_config_action},
    {"recording_folder", recording_folder_action},
    {"play_recording", play_recording_action},
    {"analytics", analytics_action},
    {"open_update", open_update_action},
};

void refresh_after_success(LauncherContext& c) {
  std::vector<store::SavedDevice> devices = store::list_saved_devices(c.store, "");
  std::string last = describe_last_connection(devices);
  std::lock_guard lock(c.shared->mutex);
  c.shared->state.devices = std::move(devices);
  c.shared->state.last_connection = std::move(last);
  c.shared->state.revision += 1;
}

}  // namespace

std::span<const ActionEntry> launcher_action_table() { return kActions; }

void handle_launcher_action(ActionContext& context) {
  const std::string& name = context.action.action;
  if (context.launcher.update_required &&
      std::find(kAllowedWhileUpdateRequired.begin(), kAllowedWhileUpdateRequired.end(), name) ==
          kAllowedWhileUpdateRequired.end()) {
    throw Error(std::string(kUpdateRequiredText));
  }
  for (const ActionEntry& entry : launcher_action_table()) {
    if (entry.name != name) continue;
    if (entry.handler(context) == Handled::refresh) refresh_after_success(context.launcher);
    return;
  }
  throw Error(std::string(kUnknownAction));
}

}  // namespace loomview::launcher
