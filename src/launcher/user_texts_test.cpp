/*
 * Pins the mapping from failed actions to the texts users see. One test sends pairs of action and
 * message through the lookup and compares the complete result. The other gathers the texts in the
 * table and checks that a message no rule expects still yields one of them. Both use the public
 * functions, so a changed row order, spelling or fallback shows up here.
 */
#include "launcher/user_texts.h"

#include <gtest/gtest.h>

#include <set>

namespace loomview::launcher {
namespace {

// The expected texts are written out again and not read from the table, so a change of wording
// there makes the comparison fail.
constexpr const char* kOther = "The requested operation could not be completed.";
// Expected when a connect message contains none of the connect substrings, which includes the
// empty message.
constexpr const char* kConnectFallback = "Connection failed. Please check the Remote ID and try again.";
// Comes from connect's own row for connect and from the common row for other actions, such as save
// and edit.
constexpr const char* kRemoteId = "Please enter a valid 9-digit Remote ID.";
// The request_otp fallback, reached by an empty message and by one whose spelling differs from the
// rule only in case.
constexpr const char* kDelivery =
    "The server did not confirm delivery. If the code arrived, enter it below; otherwise cancel and try again.";

// Every rule of the table at least once, each shown text byte for byte.
TEST(UserTexts, EveryRuleInOrder) {
  // Actions without rows of their own show what the general rows do. An edit with "valid 9-digit"
  // gets the Remote ID text from the common row, while an edit with a missing name gets the final
  // fallback, because "Name is required" belongs to save alone. Names are compared whole, so
  // logout_all does not get the text of logout.
  struct Case {
    const char* action;
    const char* error;
    const char* shown;
  } cases[] = {
      {"connect", "A session to this Remote ID is already open or pending",
       "This Remote ID already has an open or pending session. Switch to its viewer window."},
      {"connect", "The four-session limit has been reached; disconnect one session first",
       "Four sessions are already open or pending. Disconnect one before opening another."},
      {"connect", "Cannot connect to this computer's own Remote ID", "Enter another computer's Remote ID."},
      {"connect", "Please enter a valid 9-digit Remote ID.", kRemoteId},
      {"connect", "Remote device not found", "Remote device not found. Please check the ID and try again."},
      {"connect", "Remote device is offline", "The remote device is currently unavailable."},
      {"connect", "Service unavailable", "The remote device is currently unavailable."},
      {"connect", "request rejected", "The remote device is currently unavailable."},
      {"connect", "Sign in to start a remote connection", kConnectFallback},
      {"connect", "Stop the incoming host session before connecting", kConnectFallback},
      {"connect", "", kConnectFallback},
      // First match wins: "not found" comes before "offline"; a connect text never gets the common rule's
      // place ahead of its own block.
      {"connect", "not found and offline", "Remote device not found. Please check the ID and try again."},
      {"connect", "own Remote ID, already open or pending",
       "This Remote ID already has an open or pending session. Switch to its viewer window."},

      {"save", "Device ID already exists; edit the saved entry", "This Remote ID is already in the Connection List."},
      {"save", "Name is required and must be at most 256 bytes", "Enter a connection name."},
      {"save", "Notes are too long", "The connection could not be saved. Check the details and try again."},
      {"save", "", "The connection could not be saved. Check the details and try again."},
      {"save", "already exists; not a valid 9-digit ID", kRemoteId},
      {"edit", "valid 9-digit", kRemoteId},
      {"edit", "Name is required and must be at most 256 bytes", kOther},
      {"accept", "Connection request is no longer pending", "The incoming connection could not be prepared."},
      {"social", "anything", "Social sign-in is unavailable or is not configured on the signaling server."},
      {"logout", "anything", "Sign out could not be completed."},
      {"logout_all", "anything", kOther},
      {"analytics", "Cannot write x", "Connection analysis could not be opened. Check your default browser."},
      {"verify_otp", "Invalid code", "The verification code is invalid or expired."},
      {"request_otp", "Email is not invited", "This email address is not invited to the pilot. Contact the administrator."},
      {"request_otp", "Too many requests", "Please wait one minute before trying again."},
      {"request_otp", "Wait before requesting another code", "Please wait one minute before trying again."},
      {"request_otp", "Enter a valid email address and name", "Enter a valid email address and a name for registration."},
      {"request_otp", "too many requests", kDelivery},  // case-sensitive
      {"request_otp", "", kDelivery},
      {"play_recording", "Recording is not finished",
       "This recording is not finished. Disconnect the session before playing it."},
      {"play_recording", "Select an AVI recording",
       "Could not play the recording. Select a completed AVI in the recording folder and check that a video player "
       "is installed."},
      {"reject", "Connection request is no longer pending", kOther},
      {"host_stopped", "", kOther},
      {"no_such_action", "Unknown launcher action", kOther},
      {"Connect", "already open or pending", kOther},  // names match exactly
  };
  // A mismatch does not stop the loop; the action and message streamed after it tell which pair
  // failed.
  for (const auto& c : cases) EXPECT_EQ(humanize_launcher_error(c.action, c.error), c.shown) << c.action << " / " << c.error;
}

// The result is always one of the table's texts, whatever the error says.
TEST(UserTexts, NeverTheErrorItself) {
  // A set is enough because several rows share a text and only membership is tested.
  std::set<std::string> shown;
  for (const auto& r : user_text_rules()) shown.insert(std::string(r.shown));
  // The message contains none of the table's substrings, so the first four actions each end at
  // their own catch-all row, and "x", which has no rows, ends at the last one.
  for (const char* action : {"connect", "save", "request_otp", "play_recording", "x"}) {
    EXPECT_TRUE(shown.count(humanize_launcher_error(action, "Secret token abc123"))) << action;
  }
  // An empty action and an empty substring make the last row match everything, which is what
  // guarantees that a lookup finds a text. A narrower row appended below it would never be tried,
  // and these two checks would fail.
  EXPECT_TRUE(user_text_rules().back().action.empty());
  EXPECT_TRUE(user_text_rules().back().contains.empty());
}

}  // namespace
}  // namespace loomview::launcher
