#include "launcher/status_loop_texts.h"

#include "store/device_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace loomview::launcher {
namespace {

struct Rule {
  std::string_view contains;  // empty: always
  std::string_view shown;
};

constexpr Rule kConnect[] = {
    {"already open or pending", "This Remote ID already has an open or pending session. Switch to its viewer window."},
    {"four-session limit", "Four sessions are already open or pending. Disconnect one before opening another."},
    {"own Remote ID", "Enter another computer's Remote ID."},
    {"valid 9-digit", "Please enter a valid 9-digit Remote ID."},
    {"not found", "Remote device not found. Please check the ID and try again."},
    {"offline", "The remote device is currently unavailable."},
    {"unavailable", "The remote device is currently unavailable."},
    {"rejected", "The remote device is currently unavailable."},
    {"", "Connection failed. Please check the Remote ID and try again."},
};
constexpr Rule kSave[] = {
    {"already exists", "This Remote ID is already in the Connection List."},
    {"Name is required", "Enter a connection name."},
    {"", "The connection could not be saved. Check the details and try again."},
};
constexpr Rule kAccept[] = {{"", "The incoming connection could not be prepared."}};
constexpr Rule kSocial[] = {{"", "Social sign-in is unavailable or is not configured on the signaling server."}};
constexpr Rule kLogout[] = {{"", "Sign out could not be completed."}};
constexpr Rule kAnalytics[] = {{"", "Connection analysis could not be opened. Check your default browser."}};
constexpr Rule kVerifyOtp[] = {{"", "The verification code is invalid or expired."}};
constexpr Rule kRequestOtp[] = {
    {"not invited", "This email address is not invited to the pilot. Contact the administrator."},
    {"Too many", "Please wait one minute before trying again."},
    {"Wait before", "Please wait one minute before trying again."},
    {"valid email", "Enter a valid email address and a name for registration."},
    {"", "The server did not confirm delivery. If the code arrived, enter it below; otherwise cancel and try again."},
};
constexpr Rule kPlayRecording[] = {
    {"not finished", "This recording is not finished. Disconnect the session before playing it."},
    {"", "Could not play the recording. Select a completed AVI in the recording folder and check that a video "
         "player is installed."},
};
constexpr Rule kOther[] = {{"", "The requested operation could not be completed."}};

struct Block {
  std::string_view action;
  std::span<const Rule> rules;
};

constexpr Block kBlocks[] = {
    {"save", kSave},           {"accept", kAccept},           {"social", kSocial},
    {"logout", kLogout},       {"analytics", kAnalytics},     {"verify_otp", kVerifyOtp},
    {"request_otp", kRequestOtp}, {"play_recording", kPlayRecording},
};

std::string pick(std::span<const Rule> rules, std::string_view error_text) {
  for (const Rule& r : rules) {
    if (r.contains.empty() || error_text.find(r.contains) != std::string_view::npos) return std::string(r.shown);
  }
  return std::string(rules.back().shown);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::string two_digits_at_least(std::uint64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string humanize_launcher_error(std::string_view action, std::string_view error_text) {
  if (action == "connect") return pick(kConnect, error_text);
  if (error_text.find("valid 9-digit") != std::string_view::npos) return "Please enter a valid 9-digit Remote ID.";
  for (const Block& b : kBlocks) {
    if (b.action == action) return pick(b.rules, error_text);
  }
  return pick(kOther, error_text);
}

void append_launcher_log(const std::filesystem::path& data_dir, std::string_view category, const Error& error,
                         const Clock& clock) {
  const std::filesystem::path dir = data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  const std::string line = std::to_string(clock.unix_seconds()) + " " + one_line(std::string(category)) + ": " +
                           one_line(error.chain()) + "\n";
  const int fd = ::open((dir / "client.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write, so lines of several processes do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string describe_last_connection(const std::vector<store::SavedDevice>& devices) {
  for (const auto& d : devices) {
    if (!d.last_connected_at) continue;
    std::string text = "Last connection: " + d.display_name + "   " + store::format_device_id(d.device_id) +
                       "   Duration ";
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
