/*
 * Checks the log line and the last-connection summary by comparing whole strings. The log test
 * fixes the clock at one second, writes into a temporary directory and reads the file back. The
 * summary test changes one device list step by step, so each expectation rests on the changes made
 * before it.
 */
#include "launcher/status_loop_texts.h"

#include "store/device_id.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace loomview::launcher {
namespace {

TEST(AppendLauncherLog, OneLinePerCallWithCausesAndNoForgedLines) {
  testing::TempDir dir;
  FakeClock clock;
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // The inner Error is the cause that the chain joins on with ": ". Its "\r\n" becomes two spaces,
  // one for each character.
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
  // A regular file stands where the data directory should be, so no logs directory can be made
  // beneath it.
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
  // A default timestamp is enough, because only its presence is tested; the two devices ahead of
  // it have none and are skipped.
  list[2].last_connected_at = store::Timestamp{};
  EXPECT_EQ(describe_last_connection(list), "Last connection: Office   333-333-333   Duration \u2014");
  list[2].last_session_duration_seconds = 3725;
  list[2].latest_comment = "Fixed printer";
  EXPECT_EQ(describe_last_connection(list),
            "Last connection: Office   333-333-333   Duration 01:02:05   Last work: Fixed printer");
  // 360000 / 3600 is 100, which checks that the hours may grow to three digits.
  list[2].last_session_duration_seconds = 360000;
  list[2].latest_comment.clear();
  EXPECT_EQ(describe_last_connection(list), "Last connection: Office   333-333-333   Duration 100:00:00");
}

}  // namespace
}  // namespace loomview::launcher
