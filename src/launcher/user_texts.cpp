/*
 * Maps an action name and an error message to one fixed sentence for the user. An ordered table
 * holds the rules, and the lookup walks it from the top, skips rows whose action does not apply
 * and returns the text of the first row whose substring occurs in the message. An action's
 * specific rows must therefore stand above its row with an empty substring, which takes whatever
 * is left. The last row matches any action and any message.
 */
#include "launcher/user_texts.h"

namespace loomview::launcher {
namespace {

// Shown for offline, unavailable and rejected alike, so the user cannot tell a refusal from an
// absent device.
constexpr std::string_view kUnavailable = "The remote device is currently unavailable.";
constexpr std::string_view kWaitOneMinute = "Please wait one minute before trying again.";
constexpr std::string_view kValidRemoteId = "Please enter a valid 9-digit Remote ID.";

// `connect` comes first and ends with a row for every text, so the common Remote ID row after it
// never applies to it.
constexpr UserTextRule kRules[] = {
    {"connect", "already open or pending",
     "This Remote ID already has an open or pending session. Switch to its viewer window."},
    {"connect", "four-session limit", "Four sessions are already open or pending. Disconnect one before opening another."},
    {"connect", "own Remote ID", "Enter another computer's Remote ID."},
    {"connect", "valid 9-digit", kValidRemoteId},
    {"connect", "not found", "Remote device not found. Please check the ID and try again."},
    {"connect", "offline", kUnavailable},
    {"connect", "unavailable", kUnavailable},
    {"connect", "rejected", kUnavailable},
    {"connect", "", "Connection failed. Please check the Remote ID and try again."},

    {kEveryActionButConnect, "valid 9-digit", kValidRemoteId},

    {"save", "already exists", "This Remote ID is already in the Connection List."},
    {"save", "Name is required", "Enter a connection name."},
    {"save", "", "The connection could not be saved. Check the details and try again."},
    {"accept", "", "The incoming connection could not be prepared."},
    {"social", "", "Social sign-in is unavailable or is not configured on the signaling server."},
    {"logout", "", "Sign out could not be completed."},
    {"analytics", "", "Connection analysis could not be opened. Check your default browser."},
    {"verify_otp", "", "The verification code is invalid or expired."},
    {"request_otp", "not invited", "This email address is not invited to the pilot. Contact the administrator."},
    {"request_otp", "Too many", kWaitOneMinute},
    {"request_otp", "Wait before", kWaitOneMinute},
    {"request_otp", "valid email", "Enter a valid email address and a name for registration."},
    {"request_otp", "",
     "The server did not confirm delivery. If the code arrived, enter it below; otherwise cancel and try again."},
    {"play_recording", "not finished", "This recording is not finished. Disconnect the session before playing it."},
    {"play_recording", "",
     "Could not play the recording. Select a completed AVI in the recording folder and check that a video player "
     "is installed."},

    {"", "", "The requested operation could not be completed."},
};

// The two special values are tested before the name comparison, since neither is meant as an
// action name.
bool applies(const UserTextRule& rule, std::string_view action) {
  if (rule.action.empty()) return true;
  if (rule.action == kEveryActionButConnect) return action != "connect";
  return rule.action == action;
}

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const UserTextRule> user_text_rules() { return kRules; }

std::string humanize_launcher_error(std::string_view action, std::string_view error_text) {
  for (const UserTextRule& rule : kRules) {
    if (!applies(rule, action)) continue;
    // The order of rows decides between several matches: for save, "already exists; not a valid
    // 9-digit ID" stops at the common Remote ID row, which stands above the save rows.
    if (rule.contains.empty() || error_text.find(rule.contains) != std::string_view::npos) {
      return std::string(rule.shown);
    }
  }
  // The last row matches everything, so the loop has already returned by then. This return matters
  // only if a later edit makes that row narrower.
  return std::string(kRules[std::size(kRules) - 1].shown);
}

}  // namespace loomview::launcher
