#pragma once

// The access settings: how this computer answers incoming requests and what an accepted controller
// may do. The launcher keeps one AccessConfig for its run; every change is saved to the local
// store as eleven settings in one transaction before it takes effect. config/access-mode.json is
// read (never written) only while the store holds no access mode, and is then copied into it.

#include "common/json_text.h"
#include "common/strict_json.h"
#include "host/auth.h"
#include "host/recording.h"
#include "store/device_id.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomview::launcher {

inline constexpr std::string_view kInvalidControllerId = "Invalid Controller ID";
inline constexpr std::string_view kControllerIdsNineDigits = "Controller IDs must contain nine digits";
inline constexpr std::string_view kInvalidFrameRate = "Choose a valid frame rate";
inline constexpr std::string_view kInvalidPort = "Connection port must be between 1 and 65535";
inline constexpr std::string_view kCannotSaveAccessMode = "Cannot save access mode";
inline constexpr std::string_view kRecordingFolderNotAbsolute = "Choose an absolute recording folder";
inline constexpr std::string_view kRecordingFolderUnavailable = "The recording folder is unavailable";
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

inline constexpr std::uint16_t kDefaultListenPort = 9000;
// The access-mode file is read whole up to this size; a larger one is unreadable.
inline constexpr std::size_t kAccessFileMax = 65'536;

enum class AccessMode : std::uint8_t { ask, accept_all };

// "ask" or "accept_all".
std::string_view access_mode_text(AccessMode mode);

struct AccessConfig {
  AccessMode mode = AccessMode::ask;
  // Accepted without asking, also in the ask mode. Through the settings: sorted, no duplicates.
  std::vector<store::DeviceId> controller_ids;
  bool record_auto_sessions = false;
  std::uint8_t recording_fps = host::kDefaultRecordingFps;
  std::string recording_directory;  // empty: none chosen
  std::uint16_t listen_port = kDefaultListenPort;
  host::HostPolicy host_policy;
  bool lock_after_session = false;
};

bool operator==(const AccessConfig& a, const AccessConfig& b);
bool same_host_policy(const host::HostPolicy& a, const host::HostPolicy& b);

// What the launcher state shows of the settings.
struct AccessSettingsView {
  AccessMode access_mode = AccessMode::ask;
  std::vector<std::string> access_ids;  // display form
  bool record_auto_sessions = false;
  std::uint8_t recording_fps = 0;
  std::string recording_directory;  // the folder in force
  std::uint16_t listen_port = 0;
  bool allow_input = false;
  bool allow_clipboard = false;
  bool allow_files = false;
  bool lock_after_session = false;

  friend bool operator==(const AccessSettingsView&, const AccessSettingsView&) = default;
};

AccessSettingsView access_settings_view(const AccessConfig& settings, const std::filesystem::path& data_dir);

// The values of the access_config action; an absent (or zero) frame rate or port keeps the current
// one, an absent switch keeps the current setting.
struct AccessRequest {
  std::string mode;  // "accept_all", anything else is ask
  std::string ids;   // controller IDs separated by line feeds, commas, semicolons or white space
  bool record_auto_sessions = false;
  std::optional<std::uint8_t> fps;
  std::optional<std::uint16_t> port;
  std::optional<bool> allow_input;
  std::optional<bool> allow_clipboard;
  std::optional<bool> allow_files;
  std::optional<bool> lock_after_session;
};

// The controller ID rules: canonical nine-digit IDs, sorted, without duplicates.
std::vector<store::DeviceId> parse_controller_ids(std::string_view text);

AccessConfig parse_access_mode_and_ids(std::string_view mode, std::string_view ids);
AccessConfig apply_access_mode_and_ids(const AccessConfig& settings, std::string_view mode, std::string_view ids);
AccessConfig apply_recording_options(const AccessConfig& settings, bool record_auto_sessions, std::uint8_t fps);
AccessConfig apply_network_options(const AccessConfig& settings, std::uint16_t port, bool allow_input,
                                   bool allow_clipboard, bool allow_files, bool lock_after_session);
// The first three steps of the access_config action: the new record, or the first step's error.
AccessConfig apply_access_request(const AccessConfig& settings, const AccessRequest& request);

// Checks the folder (absolute, an existing folder after links) and stores its text; bytes that
// are not UTF-8 become U+FFFD.
void set_recording_directory(AccessConfig& settings, const std::filesystem::path& folder);
std::filesystem::path effective_recording_directory(const AccessConfig& settings, const std::filesystem::path& data_dir);

// The eleven settings in their order, as saved.
std::vector<std::pair<std::string, std::string>> access_setting_pairs(const AccessConfig& settings);
// Throws "Cannot save access mode" with the store's error as its cause.
void save_access_config(const AccessConfig& settings, const std::filesystem::path& data_dir);
// Never fails: whatever cannot be read takes its default.
AccessConfig load_access_config(const std::filesystem::path& data_dir);

// The access_config and recording_folder actions on the launcher's record: the change is saved
// first and replaces the record only once saved, so a failure leaves record and store as they
// were. Returns the view to publish.
AccessSettingsView change_access_settings(AccessConfig& record, const AccessRequest& request,
                                          const std::filesystem::path& data_dir);
AccessSettingsView change_recording_folder(AccessConfig& record, const std::filesystem::path& folder,
                                           const std::filesystem::path& data_dir);

// The JSON form of the access-mode file. Reading throws the JSON reader's error.
AccessConfig read_access_mode_file(std::string_view json);
void write_access_config(const AccessConfig& settings, std::string& out);

// The two small records of the host worker's request. A policy key that is absent reads as false;
// both recording keys are required.
void write_host_policy(JsonText& out, const host::HostPolicy& policy);
host::HostPolicy read_host_policy(const JsonView& view);
// Throws kPathNotUtf8 for a path that is not UTF-8.
void write_recording_config(JsonText& out, const host::RecordingConfig& config);
host::RecordingConfig read_recording_config(const JsonView& view);

}  // namespace loomview::launcher
