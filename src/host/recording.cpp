/*
 * Converts recording settings to and from JSON and stored numbers, builds a recording's file name
 * from a peer's ID and the UTC time, and checks a picked file before it is played. The name comes
 * from validated digits and calendar fields alone, so joining it to the folder cannot leave that
 * folder. The check of a picked file goes from cheap to costly: resolve both paths, compare place
 * and extension, then open the file and compare its header with its size. Failures are thrown as
 * Error, and the functions keep no state between calls.
 */
#include "host/recording.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "host/avi_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <system_error>

namespace loomview::host {

bool is_allowed_recording_fps(std::int64_t fps) {
  return fps == 1 || fps == 2 || fps == 5 || fps == 10 || fps == 15;
}

// The range is checked on the wide value, before the cast: 271 cut to eight bits would be 15 and
// pass as an allowed rate.
std::uint8_t recording_fps_from_setting(std::int64_t stored) {
  return is_allowed_recording_fps(stored) ? static_cast<std::uint8_t>(stored) : kDefaultRecordingFps;
}

void to_json(nlohmann::json& j, const RecordingConfig& config) {
  j = nlohmann::json{{"path", config.path.string()}, {"fps", config.fps}};
}

void from_json(const nlohmann::json& j, RecordingConfig& config) {
  if (!j.is_object()) throw Error("Recording settings must be an object");
  const auto path = j.find("path");
  if (path == j.end() || !path->is_string()) throw Error("Recording settings need a text path");
  const auto fps = j.find("fps");
  // Negative numbers and fractions parse to other JSON number kinds and fail here. Any value up to
  // 255 passes, 3 included; this is not the check for an allowed rate.
  if (fps == j.end() || !fps->is_number_unsigned() || fps->get<std::uint64_t>() > 255) {
    throw Error("Recording settings need a frame rate from 0 to 255");
  }
  // Assigned only after both fields have passed, so rejected settings leave config as it was.
  config.path = path->get<std::string>();
  config.fps = static_cast<std::uint8_t>(fps->get<std::uint64_t>());
}

namespace {

bool is_remote_id(std::string_view id) {
  // The length test comes first, as front() on an empty view is undefined.
  if (id.size() != 9 || id.front() == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error system_cause(const std::error_code& ec) { return Error(ec.message()); }

// Whole components: "/a/bc" is not inside "/a/b".
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& file) {
  // Both paths must be canonical, since ".." would be compared like any other name. The folder
  // itself counts as inside.
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty element after a trailing separator
    if (p == file.end() || *f != *p) return false;
  }
  return true;
}

bool has_avi_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() != 4) return false;
  const char* want = ".avi";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

}  // namespace

std::string recording_file_name(std::string_view controller_id, std::chrono::system_clock::time_point now) {
  if (!is_remote_id(controller_id)) throw Error("Invalid Remote ID");
  // Civil UTC time by calendar arithmetic: the local time zone plays no part.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  // Fractions of a second are cut, not rounded: 03:04:05.678 gives 030405.
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(now - day)};
  return fmt::format("{}_{:04}{:02}{:02}-{:02}{:02}{:02}Z.avi", controller_id, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::filesystem::path recording_path(const std::filesystem::path& folder, std::string_view controller_id,
                                     std::chrono::system_clock::time_point now) {
  return folder / recording_file_name(controller_id, now);
}

std::filesystem::path validate_recording_choice(const std::filesystem::path& folder,
                                                const std::filesystem::path& chosen) {
  std::error_code ec;
  // Resolving links and ".." first means the place check judges the real target, so a link in the
  // folder that leads outside is refused.
  const std::filesystem::path canonical_folder = std::filesystem::canonical(folder, ec);
  if (ec) throw Error("Recording folder is unavailable", system_cause(ec));
  const std::filesystem::path canonical_file = std::filesystem::canonical(chosen, ec);
  if (ec) throw Error("Recording is unavailable", system_cause(ec));
  if (!lies_inside(canonical_folder, canonical_file)) throw Error("Select a recording inside the recording folder");
  if (!has_avi_extension(canonical_file)) throw Error("Select an AVI recording");

  AviFile file = AviFile::open_for_reading(canonical_file);
  const AviFile::Metadata meta = file.metadata();
  if (!meta.regular) throw Error("Select a recording file");
  std::array<std::uint8_t, 12> head{};
  try {
    file.read_exact(head);
  } catch (const Error& e) {
    throw Error("Recording is incomplete", e);
  }
  if (std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "AVI ", 4) != 0) {
    throw Error("Invalid AVI recording");
  }
  // The size is stored low byte first and excludes the first 8 bytes of the file: a 232-byte
  // recording holds 224. The 64-bit type keeps the sum with 8 below from wrapping.
  const std::uint64_t riff_size = static_cast<std::uint64_t>(head[4]) | static_cast<std::uint64_t>(head[5]) << 8 |
                                  static_cast<std::uint64_t>(head[6]) << 16 | static_cast<std::uint64_t>(head[7]) << 24;
  // The field stays zero while a recording is being written, which tells an unfinished file from a
  // damaged one.
  if (riff_size == 0) throw Error("Recording is not finished");
  if (meta.size != riff_size + 8) throw Error("Recording is incomplete or damaged");
  return canonical_file;
}

}  // namespace loomview::host
