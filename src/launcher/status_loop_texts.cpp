/*
 * Formats one line for the launcher's log and one summary sentence from a list of saved devices.
 * The functions share no state: the caller supplies the directory, clock and device list. Text
 * bound for the log has its line breaks flattened before the final line feed is added, so one call
 * gives one line.
 */
#include "launcher/status_loop_texts.h"

#include "common/atomic_file.h"
#include "store/device_id.h"

#include <cstdio>

namespace loomview::launcher {
namespace {

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// Pads but never cuts: 5 gives "05" and 100 gives "100".
std::string two_digits_at_least(std::uint64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

void append_launcher_log(const std::filesystem::path& data_dir, std::string_view category, const Error& error,
                         const Clock& clock) {
  const std::string line = std::to_string(clock.unix_seconds()) + " " + one_line(std::string(category)) + ": " +
                           one_line(error.chain()) + "\n";
  try {
    append_private_log_line(data_dir / "logs" / "client.log", line);
  } catch (const Error&) {
    // The launcher log never reports an error.
  }
}

std::string describe_last_connection(const std::vector<store::SavedDevice>& devices) {
  for (const auto& d : devices) {
    if (!d.last_connected_at) continue;
    std::string text = "Last connection: " + d.display_name + "   " + store::format_device_id(d.device_id) +
                       "   Duration ";
    // Hours are not wrapped into days. 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 %
    // 60 = 5, shown as 01:02:05.
    if (d.last_session_duration_seconds) {
      const std::uint64_t s = *d.last_session_duration_seconds;
      text += two_digits_at_least(s / 3600) + ":" + two_digits_at_least(s / 60 % 60) + ":" +
              two_digits_at_least(s % 60);
    } else {
      text += "\u2014";
    }
    if (!d.latest_comment.empty()) text += "   Last work: " + d.latest_comment;
    return text;
  }
  return "Last connection: None yet";
}

}  // namespace loomview::launcher
