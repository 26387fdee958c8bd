#pragma once

// Recording settings of a host session, the names of the recordings the launcher starts, and the
// check of a recording the user picks to play.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace loomview::host {

inline constexpr std::uint8_t kDefaultRecordingFps = 2;

struct RecordingConfig {
  std::filesystem::path path;  // the AVI file to create
  std::uint8_t fps = kDefaultRecordingFps;

  bool operator==(const RecordingConfig&) const = default;
};

// 1, 2, 5, 10 or 15.
bool is_allowed_recording_fps(std::int64_t fps);
// A stored frame rate as the launcher reads it: an allowed value as it is, anything else 2.
std::uint8_t recording_fps_from_setting(std::int64_t stored);

// {"path": text, "fps": 0..255}. Reading throws Error for a missing or mistyped field.
void to_json(nlohmann::json& j, const RecordingConfig& config);
void from_json(const nlohmann::json& j, RecordingConfig& config);

// "<controller id>_<YYYYMMDD>-<HHMMSS>Z.avi" in UTC. The ID comes from the peer, so only a Remote ID
// (nine digits, not starting with 0) is accepted: anything else could name a path outside the
// recording folder. Throws Error "Invalid Remote ID".
std::string recording_file_name(std::string_view controller_id, std::chrono::system_clock::time_point now);
std::filesystem::path recording_path(const std::filesystem::path& folder, std::string_view controller_id,
                                     std::chrono::system_clock::time_point now);

// The canonical path of a recording the user picked in the recording folder, once it is known to be
// a finished AVI recording there. Throws Error with the text of the first check that fails.
std::filesystem::path validate_recording_choice(const std::filesystem::path& folder,
                                                const std::filesystem::path& chosen);

}  // namespace loomview::host
