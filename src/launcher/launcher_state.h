#pragma once

// Everything the launcher's front ends show, in one record: the page receives it as the JSON
// document of serialize_launcher_state (records_json.h). No secret ever goes into it: access keys,
// tokens and proofs travel only on a worker's standard input.

#include "launcher/access_settings.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/records.h"
#include "store/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::launcher {

inline constexpr std::string_view kLoadingStatus = "Loading local connections\u2026";
inline constexpr std::uint64_t kSessionLimit = 4;

// One outgoing session that is open or pending.
struct ActiveSession {
  std::string session_id;
  store::DeviceId device_id;
  std::string status;

  friend bool operator==(const ActiveSession&, const ActiveSession&) = default;
};

// Members in the order of the document's keys.
struct LauncherState {
  std::optional<signaling::ClientUpdate> update;
  std::string api_address;
  std::string api_status;
  std::string host_status;
  bool hosting = false;
  std::optional<signaling::IncomingRequest> incoming;
  std::string identity;
  std::string last_connection;
  std::vector<store::SavedDevice> devices;
  std::vector<store::DeviceId> online_devices;
  std::vector<store::History> history;
  std::string status{kLoadingStatus};
  std::vector<store::History> pending;
  bool busy = false;
  std::vector<ActiveSession> active_sessions;
  std::uint64_t session_limit = kSessionLimit;
  std::uint64_t connect_attempt = 0;
  std::uint64_t revision = 0;
  std::uint64_t clipboard_revision = 0;
  std::string clipboard_status;
  bool authenticated = false;
  std::string account_name;
  std::string account_email;
  std::vector<signaling::RegisteredDevice> registered_devices;
  std::string last_account_name;
  std::string last_account_email;
  bool otp_sent = false;
  AccessMode access_mode = AccessMode::ask;
  std::vector<std::string> access_ids;  // display form
  bool automatic_accept = false;
  bool record_auto_sessions = false;
  std::uint8_t recording_fps = 0;
  std::string recording_directory;
  std::uint16_t listen_port = 0;
  bool allow_input = false;
  bool allow_clipboard = false;
  bool allow_files = false;
  bool lock_after_session = false;
};

}  // namespace loomview::launcher
