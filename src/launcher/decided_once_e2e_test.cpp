// An incoming request is decided once: two launchers as real processes on the signaling double
// over plain HTTP; B accepts everyone, but its listening port is held by another socket, so its
// real host worker cannot start.

#include "launcher/headless_launcher_process.h"

#include "tests/support/raw_http.h"
#include "tests/support/signaling_double/signaling_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace loomview::launcher {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

using HeldPort = testing::LoopbackListener;

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DecidedOnce, AHostThatCannotStartRejectsTheRequestOnceAndIsNotStartedAgain) {
  testing::TempDir dir;
  testing::ScopedEnv keys{"XDG_DATA_HOME", (dir.path() / "xdg").string()};
  testing::SignalingDouble server{testing::DoubleOptions{.otp = std::string("424242")}};
  testing::ScopedEnv origin{"LOOMVIEW_SIGNALING_URL", server.origin()};
  testing::ScopedEnv direct{"LOOMVIEW_DIRECT_TCP", "false"};
  const HeldPort held;

  // B's workers are the real program; each start is noted first.
  const fs::path starts = dir.path() / "worker-starts";
  const fs::path wrapper = dir.path() / "worker.sh";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << starts.string() << "'\nexec '" << LOOMVIEW_BINARY
           << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);

  Launcher a(dir.path() / "a", dir.path() / "stubs-a", "");
  Launcher b(dir.path() / "b", dir.path() / "stubs-b", "", wrapper.string());
  a.sign_in("Ann", "ann@example.test");
  b.sign_in("Bob", "bob@example.test");
  b.act({{"action", "access_config"}, {"id", "accept_all"}, {"notes", ""}, {"port", held.port()}});
  b.until([](const Json& s) { return s["accessMode"] == "accept_all"; });
  const std::string a_id = a.state()["identity"];
  const std::string b_id = b.state()["identity"];

  a.act({{"action", "connect"}, {"id", b_id}});
  a.until([](const Json& s) { return s["status"] == "The remote user rejected the connection."; });
  const Json shown = b.until([](const Json& s) { return s["hosting"] == false && !s["hostStatus"].get<std::string>().empty(); });
  EXPECT_EQ(shown["hostStatus"].get<std::string>().rfind("Cannot start host: ", 0), 0u) << shown["hostStatus"];
  EXPECT_NE(shown["hostStatus"].get<std::string>().find("in use"), std::string::npos) << shown["hostStatus"];

  // Had the request stayed pending, B would have accepted it again at its next polls, every 2 s.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(lines_of(starts), std::vector<std::string>{"host-worker"});
  int rejections = 0;
  int decisions = 0;
  for (const auto& r : server.requests()) {
    if (r.target.rfind("/api/connections/decision", 0) != 0) continue;
    ++decisions;
    if (!Json::parse(r.body).at("accepted").get<bool>()) ++rejections;
  }
  EXPECT_EQ(decisions, 1);
  EXPECT_EQ(rejections, 1);
  EXPECT_EQ(b.state()["hostStatus"], shown["hostStatus"]);

  b.act({{"action", "history"}, {"id", a_id}});
  const Json history = b.state()["history"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["status"], "failed");
  EXPECT_EQ(history[0]["direction"], "INCOMING");
  a.end();
  b.end();
}

}  // namespace
}  // namespace loomview::launcher
