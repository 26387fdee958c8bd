// The File Transfer window process across a real session: `loomview host --synthetic --tls` as the
// host, `file_peer --file-manager` as the viewer's side, and `loomview file-window` as its window
// on an X server of this test's own.

#include "tests/support/child_process.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/private_x_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace loomview::transfer_window {
namespace {

namespace fs = std::filesystem;

TEST(FileWindowSession, OpensOnTheViewersUrlReportsReadyOnceAndEndsWithTheSession) {
  testing::PrivateXServer server;
  const auto display = server.start("1280x800x24");
  if (!display) GTEST_SKIP() << "Xvfb is not available";
  testing::TempDir work;
  const fs::path shared = work / "S ☀";
  const fs::path local = work / "L ❄";
  fs::create_directories(shared);
  fs::create_directories(local);
  std::ofstream(shared / "日本語 — ünï.txt") << "remote";
  std::ofstream(local / "naïve ☃.txt") << "local";

  setenv("DISPLAY", display->c_str(), 1);
  setenv("LOOMVIEW_WINDOW_SMOKE", "1", 1);
  setenv("LOOMVIEW_PASSWORD", "window-session-secret", 1);
  setenv("LOOMVIEW_TEST_WINDOW_PROGRAM", LOOMVIEW_BINARY, 1);
  testing::HostChild host(LOOMVIEW_BINARY, true, "window-session-secret",
                          {"--share-dir", shared.string(), "--receive-dir", (work / "R").string()});
  ASSERT_TRUE(host.ready()) << host.problem;
  testing::ChildProcess peer({FILE_PEER_BINARY, "--connect", host.address, "--trust-cert", host.cert,
                              "--receive-dir", local.string(), "--file-manager"},
                             true);
  ASSERT_EQ(peer.read_line(), "File Transfer window open");
  // The window writes to the standard output it shares with its viewer.
  EXPECT_EQ(peer.read_line(), "FILE_TRANSFER_DESKTOP_READY");
  peer.write_stdin("open\n");  // a second opening brings the same window to the front
  EXPECT_EQ(peer.read_line(), "File Transfer window open");
  peer.close_stdin();
  const auto r = peer.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("FILE_TRANSFER_DESKTOP_READY"), std::string::npos) << r.out;  // once only
}

}  // namespace
}  // namespace loomview::transfer_window
