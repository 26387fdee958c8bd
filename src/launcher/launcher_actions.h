#pragma once

// The handlers of the dispatcher's name table, one group per file: sign-in and account
// (sign_in_actions.cpp), outgoing sessions (outgoing_actions.cpp), incoming requests
// (incoming_actions.cpp), the library (library_actions.cpp), settings and the shell
// (settings_actions.cpp). Each runs on the launcher worker thread, throws its failure and returns
// whether the refresh follows.

#include "launcher/status_loop.h"

#include <string>
#include <string_view>

namespace loomview::launcher {

inline constexpr std::string_view kInvalidRegistration = "Enter a valid email address and name";
inline constexpr std::string_view kDisconnectBeforeSignOut = "Disconnect the current session before signing out";
inline constexpr std::string_view kStopBeforeApiChange = "Stop hosting and disconnect before changing the API";

// The sign-in form's check, on the trimmed texts, lengths in bytes.
bool is_valid_registration(std::string_view name, std::string_view email);

Handled request_otp_action(ActionContext& c);
Handled verify_otp_action(ActionContext& c);
Handled reset_otp_action(ActionContext& c);
Handled social_action(ActionContext& c);
Handled social_complete_action(ActionContext& c);
Handled logout_action(ActionContext& c);
Handled logout_all_action(ActionContext& c);
Handled registered_devices_action(ActionContext& c);
Handled configure_api_action(ActionContext& c);

Handled connect_action(ActionContext& c);
Handled connection_status_action(ActionContext& c);
Handled connected_action(ActionContext& c);
Handled finished_action(ActionContext& c);
Handled failed_action(ActionContext& c);
Handled disconnect_session_action(ActionContext& c);

// 32 random bytes as 64 lower-case hexadecimal digits: the host worker's password and the direct
// route's proof.
std::string new_host_secret();

Handled accept_action(ActionContext& c);
Handled reject_action(ActionContext& c);
Handled host_status_action(ActionContext& c);
Handled host_stopped_action(ActionContext& c);

Handled save_action(ActionContext& c);
Handled edit_action(ActionContext& c);
Handled delete_action(ActionContext& c);
Handled history_action(ActionContext& c);
Handled history_comment_action(ActionContext& c);
Handled comment_action(ActionContext& c);
Handled skip_action(ActionContext& c);

Handled access_config_action(ActionContext& c);
Handled recording_folder_action(ActionContext& c);
Handled play_recording_action(ActionContext& c);
Handled analytics_action(ActionContext& c);
Handled open_update_action(ActionContext& c);

}  // namespace loomview::launcher
