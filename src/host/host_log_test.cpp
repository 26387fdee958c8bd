/*
 * Checks the client log by its bytes on disk. The first three cases point LOCALAPPDATA at a
 * temporary folder, append through append_client_log with a fake clock and read client.log back,
 * so stamp, prefix and line ending are compared exactly. The last case gives destinations that
 * cannot be written and requires only that the call does not throw.
 */
#include "host/host_log.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

namespace loomview::host {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

TEST(HostLog, AppendsExactLinesUnderTheDefaultDataDirectory) {
  TempDir dir;
  ScopedEnv la("LOCALAPPDATA", dir.path().string());
  FakeClock clock;  // Unix time 1,700,000,000
  append_client_log("Session moved to the console on viewer request", clock);
  // The stamp is taken at the time of the append, so the second line reads 1,700,000,000 + 5.
  clock.advance(std::chrono::seconds(5));
  append_client_log("Controller display size 1920x1080", clock);
  EXPECT_EQ(read_file(dir.path() / "Loomview" / "logs" / "client.log"),
            "1700000000 host: Session moved to the console on viewer request\n"
            "1700000005 host: Controller display size 1920x1080\n");
}

TEST(HostLog, ClockBeforeTheEpochWritesZero) {
  TempDir dir;
  ScopedEnv la("LOCALAPPDATA", dir.path().string());
  FakeClock clock;
  // One day before the epoch is -86,400 seconds, yet the stamp must be 0, neither negative nor
  // wrapped to a huge number.
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-86400)));
  append_client_log("early", clock);
  EXPECT_EQ(read_file(dir.path() / "Loomview" / "logs" / "client.log"), "0 host: early\n");
}

TEST(HostLog, LineBreaksInAMessageCannotForgeLines) {
  TempDir dir;
  ScopedEnv la("LOCALAPPDATA", dir.path().string());
  FakeClock clock;
  // A line break character becomes one space: "\r\n" leaves two, "\n" leaves one, and the entry
  // stays a single line.
  append_client_log("refused: bad\r\n1700000000 host: forged\nend", clock);
  EXPECT_EQ(read_file(dir.path() / "Loomview" / "logs" / "client.log"),
            "1700000000 host: refused: bad  1700000000 host: forged end\n");
}

TEST(HostLog, UnwritableLogIsSilent) {
  TempDir dir;
  FakeClock clock;
  {
    // client.log is a folder: opening it for appending fails.
    std::filesystem::create_directories(dir.path() / "a" / "Loomview" / "logs" / "client.log");
    ScopedEnv la("LOCALAPPDATA", (dir.path() / "a").string());
    EXPECT_NO_THROW(append_client_log("lost", clock));
  }
  {
    // The data directory is a file: logs cannot be created.
    testing::write_file(dir.path() / "b" / "Loomview", "x");
    ScopedEnv la("LOCALAPPDATA", (dir.path() / "b").string());
    EXPECT_NO_THROW(append_client_log("lost", clock));
  }
  {
    // With all three variables unset there is no directory to build a path from.
    ScopedEnv la("LOCALAPPDATA", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(client_log_path().has_value());
    EXPECT_NO_THROW(append_client_log("lost", clock));
  }
}

}  // namespace
}  // namespace loomview::host
