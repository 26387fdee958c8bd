// The File Transfer window's interface across a real session: `loomview host --synthetic --tls` as
// the host, `file_peer --file-manager` as the controller, its stand-in window logging the session
// URL, and this test posting the window's requests.

#include "tests/support/file_pattern.h"
#include "tests/support/file_peer/file_manager_session.h"
#include "tests/support/raw_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loomview::testing::sha256_of_file;
using loomview::testing::write_pattern;
using loomview::testing::post_file_manager;

constexpr const char* kSecret = "file-manager-e2e-secret";
constexpr std::size_t kBig = 50u << 20;

struct Rig : loomview::testing::FileManagerSession {
  fs::path shared = work / "S";
  fs::path received = work / "R";
  fs::path local = work / "L";

  Rig() : FileManagerSession(kSecret) {
    for (const auto& d : {shared, received, local}) fs::create_directories(d);
  }

  // Starts the host and the controller, and waits for the window's first line.
  void start() {
    FileManagerSession::start({"--share-dir", shared.string(), "--receive-dir", received.string()}, local);
  }

  nlohmann::json post(const nlohmann::json& body) {
    const auto reply = post_file_manager(port, token, body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json{};
  }

  // Polls "status" until the transfer queued at this revision has an outcome.
  nlohmann::json wait_outcome(std::uint64_t revision) {
    for (int i = 0; i < 6000; ++i) {
      auto status = post({{"action", "status"}});
      if (status.value("revision", 0u) > revision && !status.value("busy", true) &&
          !status.value("outcome", std::string()).empty()) {
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
};

bool has_part_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".loomview-")) return true;
  }
  return false;
}

TEST(FileManagerE2e, DownloadAndUploadThroughTheApiArriveWhole) {
  Rig rig;
  write_pattern(rig.shared / "big.bin", kBig, 7);
  write_pattern(rig.local / "up.bin", 1 << 20, 8);
  rig.start();
  ASSERT_NE(rig.port, 0);

  auto queued = rig.post({{"action", "download"}, {"name", "big.bin"}, {"directory", "Shared"}, {"path", rig.local.string()}});
  ASSERT_TRUE(queued.contains("revision")) << queued.dump();
  auto done = rig.wait_outcome(queued["revision"].get<std::uint64_t>());
  EXPECT_EQ(done.value("outcome", ""), "completed") << done.dump();
  EXPECT_EQ(sha256_of_file(rig.local / "big.bin"), sha256_of_file(rig.shared / "big.bin"));

  queued = rig.post({{"action", "copy"}, {"name", "up.bin"}, {"target", "up.bin"}, {"directory", "Received"},
                     {"path", rig.local.string()}});
  ASSERT_TRUE(queued.contains("revision")) << queued.dump();
  done = rig.wait_outcome(queued["revision"].get<std::uint64_t>());
  EXPECT_EQ(done.value("outcome", ""), "completed") << done.dump();
  EXPECT_EQ(sha256_of_file(rig.received / "up.bin"), sha256_of_file(rig.local / "up.bin"));

  // The end of the controller's input ends the session: the window goes, the port refuses.
  rig.peer->close_stdin();
  EXPECT_EQ(rig.peer->wait().status, 0);
  EXPECT_EQ(loomview::testing::connect_loopback(rig.port), -1);
}

TEST(FileManagerE2e, AKilledWindowCancelsTheDownloadAndTheNextOneGetsTheSameUrl) {
  Rig rig;
  write_pattern(rig.shared / "big.bin", kBig, 9);
  rig.start();
  ASSERT_NE(rig.port, 0);
  auto queued = rig.post({{"action", "download"}, {"name", "big.bin"}, {"directory", "Shared"}, {"path", rig.local.string()}});
  ASSERT_TRUE(queued.contains("revision")) << queued.dump();
  // Wait until bytes flow, then kill the window the way a crash would.
  for (int i = 0; i < 3000 && rig.post({{"action", "status"}}).value("bytes", 0u) == 0; ++i) std::this_thread::sleep_for(5ms);
  std::ifstream procs("/proc/" + std::to_string(rig.peer->pid()) + "/task/" + std::to_string(rig.peer->pid()) + "/children");
  pid_t window = 0;
  procs >> window;
  ASSERT_GT(window, 0);
  ::kill(window, SIGKILL);
  // Dead once it is a zombie waiting for file_peer (or gone); only then can the next opening see it.
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(window) + "/stat");
    std::string pid_text, name, state;
    if (!(stat >> pid_text >> name >> state) || state == "Z") break;
    std::this_thread::sleep_for(5ms);
  }
  // The next opening notices the exit, cancels the transfer and starts a new window.
  rig.peer->write_stdin("open\n");
  ASSERT_EQ(rig.peer->read_line(), "File Transfer window open");
  auto lines = rig.window_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], rig.url);
  nlohmann::json status;
  for (int i = 0; i < 3000; ++i) {
    status = rig.post({{"action", "status"}});
    if (!status.value("busy", true)) break;
    std::this_thread::sleep_for(10ms);
  }
  // A chunk the host sent before it heard of the cancel may still arrive after it; the exchange
  // answers that one with "No matching active transfer", which then is the last word.
  const bool cancelled = status.value("outcome", "") == "cancelled";
  const bool late_chunk = status.value("outcome", "") == "failed" &&
                          status.value("status", "") == "File transfer failed: No matching active transfer";
  EXPECT_TRUE(cancelled || late_chunk) << status.dump();
  EXPECT_FALSE(fs::exists(rig.local / "big.bin"));
  EXPECT_FALSE(has_part_file(rig.local));
  rig.peer->close_stdin();
  EXPECT_EQ(rig.peer->wait().status, 0);
}

}  // namespace
