#include "launcher/status_loop_texts.h"

#include "store/device_id.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace loomview::launcher {
namespace {

TEST(HumanizeLauncherError, FirstMatchingRuleOfTheActionsBlock) {
  struct Case {
    const char* action;
    const char* error;
    const char* shown;
  } cases[] = {
      {"connect", "A session to this Remote ID is already open or pending",
       "This Remote ID already has an open or pending session. Switch to its viewer window."},
      {"connect", "Cannot connect to this computer's own Remote ID", "Enter another computer's Remote ID."},
      {"connect", "Sign in to start a remote connection", "Connection failed. Please check the Remote ID and try again."},
      {"connect", "device not found, offline", "Remote device not found. Please check the ID and try again."},
      {"connect", "request rejected", "The remote device is currently unavailable."},
      {"connect", "Update required. Download the latest Zelvan Loomview to continue.",
       "Connection failed. Please check the Remote ID and try again."},
      {"save", "already exists; not a valid 9-digit ID", "Please enter a valid 9-digit Remote ID."},
      {"save", "", "The connection could not be saved. Check the details and try again."},
      {"logout", "anything", "Sign out could not be completed."},
      {"logout_all", "anything", "The requested operation could not be completed."},
      {"accept", "Connection request is no longer pending", "The incoming connection could not be prepared."},
      {"request_otp", "too many requests",
       "The server did not confirm delivery. If the code arrived, enter it below; otherwise cancel and try again."},
      {"request_otp", "Too many requests", "Please wait one minute before trying again."},
      {"no_such_action", "Unknown launcher action", "The requested operation could not be completed."},
  };
  for (const auto& c : cases) EXPECT_EQ(humanize_launcher_error(c.action, c.error), c.shown) << c.action << " " << c.error;
}

TEST(AppendLauncherLog, OneLinePerCallWithCausesAndNoForgedLines) {
  testing::TempDir dir;
  FakeClock clock;
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  append_launcher_log(dir.path(), "registration", Error("Service down", Error("server said\r\n1 forged: line")), clock);
  append_launcher_log(dir.path(), "connect", Error("second"), clock);
  std::ifstream in(dir.path() / "logs" / "client.log");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "1700000000 registration: Service down: server said  1 forged: line\n"
            "1700000000 connect: second\n");
  // A data directory where logs cannot be made: nothing is written, nothing is thrown.
  std::ofstream(dir.path() / "file") << "x";
  append_launcher_log(dir.path() / "file", "x", Error("y"), clock);
}

store::SavedDevice device(const char* id, std::string name) {
  store::SavedDevice d{store::parse_device_id(id), std::move(name), "", {}, {}, {}, {}, {}, "", 0};
  return d;
}

TEST(DescribeLastConnection, FirstDeviceWithALastConnection) {
  std::vector<store::SavedDevice> list = {device("111111111", "A"), device("222222222", "B"),
                                          device("333333333", "Office")};
  EXPECT_EQ(describe_last_connection(list), "Last connection: None yet");
  list[2].last_connected_at = store::Timestamp{};
  EXPECT_EQ(describe_last_connection(list), "Last connection: Office   333-333-333   Duration \u2014");
  list[2].last_session_duration_seconds = 3725;
  list[2].latest_comment = "Fixed printer";
  EXPECT_EQ(describe_last_connection(list),
            "Last connection: Office   333-333-333   Duration 01:02:05   Last work: Fixed printer");
  list[2].last_session_duration_seconds = 360000;
  list[2].latest_comment.clear();
  EXPECT_EQ(describe_last_connection(list), "Last connection: Office   333-333-333   Duration 100:00:00");
}

}  // namespace
}  // namespace loomview::launcher
