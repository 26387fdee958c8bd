// The back end in a process of its own (launcher_headless), with real store, double and clipboard.

#include "signaling/client_test_fixture.h"
#include "signaling/devices.h"
#include "signaling/sign_in.h"
#include "tests/support/child_process.h"
#include "tests/support/private_x_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace loomview::launcher {
namespace {

using signaling::ClientFixture;

testing::ChildProcess headless(const std::filesystem::path& data) {
  return testing::ChildProcess({LAUNCHER_HEADLESS_BINARY, "--data-dir", data.string()}, true);
}

nlohmann::json next_document(testing::ChildProcess& p) {
  const auto line = p.read_line();
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(*line);
}

TEST(LauncherHeadless, ASessionWhoseProcessWasKilledIsListedInterrupted) {
  ClientFixture f;
  f.open_on_double();  // the signaling address stays on loopback
  testing::ChildProcess holder({LOOMVIEW_STORE_CHILD, f.data().string(), "begin", "123456789"}, true);
  const auto history_id = holder.read_line();
  ASSERT_TRUE(history_id);
  holder.kill_now();
  holder.wait();

  auto p = headless(f.data());
  p.write_stdin("not json\nwait status \"Ready\"\n{\"action\":\"refresh\"}\nstate\n");
  const nlohmann::json ready = next_document(p);
  const nlohmann::json after = next_document(p);
  p.close_stdin();
  const auto result = p.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err.rfind("refused: ", 0), 0u) << result.err;
  ASSERT_EQ(ready["pending"].size(), 1u) << ready.dump();
  EXPECT_EQ(ready["pending"][0]["historyId"], *history_id);
  EXPECT_EQ(ready["pending"][0]["status"], "interrupted");
  // The refresh counts twice; the first pass's periodic work may count in between.
  EXPECT_GE(after["revision"].get<std::uint64_t>(), ready["revision"].get<std::uint64_t>() + 2);
}

TEST(LauncherHeadless, CopyIdPutsTheDisplayFormOnTheDesktopClipboard) {
  // An X server of its own: the clipboard of the shared test display is the clipboard tests' to own.
  testing::PrivateXServer server;
  const auto name = server.start();
  if (!name) GTEST_SKIP() << "Xvfb did not start";
  testing::ScopedEnv display("DISPLAY", *name);
  ClientFixture f;
  signaling::SignalingClient c = signaling::open_signaling_client(f.data());
  signaling::set_signaling_address(c, f.server().origin());
  ClientFixture::sign_in(c);
  auto p = headless(f.data());
  p.write_stdin("wait apiStatus \"Ready\"\n{\"action\":\"copy_id\",\"id\":\"123 456 789\"}\n"
                "wait clipboardStatus \"Remote ID copied to clipboard\"\n");
  next_document(p);
  const nlohmann::json copied = next_document(p);
  EXPECT_EQ(copied["clipboardRevision"], 1);
  testing::ChildProcess xclip({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
  const auto out = xclip.wait();
  EXPECT_EQ(out.out, "123-456-789");
  p.close_stdin();
  EXPECT_EQ(p.wait().status, 0);
}

}  // namespace
}  // namespace loomview::launcher
