// Two launchers as real processes (launcher_headless with worker_stub as their workers) on the
// signaling double over HTTPS: A connects, B accepts.

#include "launcher/headless_launcher_process.h"
#include "launcher/worker_records.h"
#include "signaling/connection_events.h"
#include "tests/support/child_process.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"
#include "transport/host_identity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace loomview::launcher {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Two digits a byte, high half first: 0xAF gives 10 and 15, so "af".
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The order of the members matters. The certificates are written into dir, the server needs them,
// and origin needs the running server. The launchers are started in the test bodies, after the
// environment is set. Destruction runs in reverse, so the folder outlives what uses it.
class LauncherActionsE2e : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TestCa ca = testing::make_test_ca(dir.path() / "ca");
  testing::ScopedEnv roots{"SSL_CERT_FILE", ca.ca.string()};
  testing::ScopedEnv keys{"XDG_DATA_HOME", (dir.path() / "xdg").string()};
  testing::SignalingDouble server{testing::DoubleOptions{.tls = testing::DoubleTls{ca.server_cert, ca.server_key},
                                                         .otp = std::string("424242")}};
  testing::ScopedEnv origin{"LOOMVIEW_SIGNALING_URL", server.origin()};

  fs::path data(const std::string& who) { return dir.path() / who; }
  // Separate folders keep the workers' recorded requests of the two launchers apart.
  fs::path stubs(const std::string& who) { return dir.path() / ("stubs-" + who); }

  // A asks for B; B accepts the request it is shown. Returns B's state once its worker is ready.
  Json connect_and_accept(Launcher& a, Launcher& b, const std::string& b_id) {
    a.act({{"action", "connect"}, {"id", b_id}});
    const Json offered = b.until([](const Json& s) { return !s["incoming"].is_null(); });
    // The id comes from the state B is showing, because accept refuses any id but that of the
    // pending request.
    b.act({{"action", "accept"}, {"id", offered["incoming"]["sessionId"]}});
    // This text is set after the accepting decision was posted, so A can already learn of it when
    // this returns.
    return b.until([](const Json& s) { return s["hostStatus"] == "Host ready"; });
  }
};

TEST_F(LauncherActionsE2e, AConnectsBAcceptsTheirWorkersGetMatchingRequestsAndTheCommentReachesB) {
  Launcher a(data("a"), stubs("a"), "row;after 1500");
  Launcher b(data("b"), stubs("b"), "line Hosting on 0.0.0.0:9000;after 4000");
  a.sign_in("Ann", "ann@example.test");
  b.sign_in("Bob", "bob@example.test");
  const std::string a_id = a.state()["identity"];
  const std::string b_id = b.state()["identity"];
  connect_and_accept(a, b, b_id);

  const HostRequest host = deserialize_host_request(b.stub_file("host-worker", ".request").first);
  EXPECT_EQ(host.bind, "0.0.0.0:9000");
  // With HTTPS signaling the request carries the relay, the TLS folder and the proof, which the
  // plain HTTP tests expect to be absent.
  ASSERT_TRUE(host.relay);
  EXPECT_EQ(host.relay->role, "host");
  ASSERT_TRUE(host.tls_directory);
  EXPECT_EQ(*host.tls_directory, transport::launcher_tls_dir(data("b")));
  EXPECT_TRUE(host.direct_proof);
  EXPECT_EQ(host.password.size(), 64u);

  const auto [line, a_pid] = a.stub_file("session-worker", ".request");
  const WorkerRequest request = deserialize_worker_request(line);
  // The two workers never exchange a password themselves: B's key reached A's worker through the
  // decision on the signaling server.
  EXPECT_EQ(request.password, host.password);
  // The identity already exists in B's folder, so loading it again gives the certificate that B
  // announced.
  EXPECT_EQ(request.certificate, hex_of(transport::load_or_create_host_identity(*host.tls_directory).cert_der));
  ASSERT_TRUE(request.relay);
  EXPECT_EQ(request.relay->role, "controller");
  const std::string env = a.stub_file("session-worker", ".env").first;
  // The line breaks on both sides make the search match a whole entry and not part of a longer
  // one.
  EXPECT_NE(env.find("\nLOOMVIEW_VIEWER_LABEL=Remote computer (" + b_id + ")\n"), std::string::npos);

  // A's worker ends by itself with its row: the outcome waits for a comment, which B receives.
  const Json pending = a.until([](const Json& s) { return s["pending"].size() == 1; });
  EXPECT_EQ(pending["status"], "Session ended; you can save an optional Work Done comment");
  // This is the id of A's own row; the comment has to name it together with B's device id.
  const std::string history_id = pending["pending"][0]["historyId"];
  a.act({{"action", "comment"}, {"id", b_id}, {"history_id", history_id}, {"comment", "Replaced the toner"}});
  EXPECT_TRUE(a.until([](const Json& s) { return s["pending"].empty(); })["pending"].empty());

  // B starts watching for a comment when its host session has ended, so the history is not worth
  // asking for earlier.
  b.until([](const Json& s) { return s["hosting"] == false; });
  const auto commented = [&](const Json& s) {
    return !s["history"].empty() && s["history"][0]["comment"] == "Replaced the toner";
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Json shown;
  // B's state shows a row as it was when last asked for, and the comment arrives at some later
  // time. The action is therefore repeated, with a pause of 100 ms, until the comment shows or 30
  // s have passed.
  do {
    b.act({{"action", "history"}, {"id", a_id}});
    shown = b.state();
    if (!commented(shown)) std::this_thread::sleep_for(100ms);
  } while (!commented(shown) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(commented(shown)) << shown["history"].dump();
  EXPECT_EQ(shown["history"][0]["status"], "completed");
  EXPECT_EQ(shown["history"][0]["direction"], "INCOMING");
  a.end();
  b.end();
}

TEST_F(LauncherActionsE2e, AKilledHostLauncherStopsItsWorkerAndItsRowReadsInterrupted) {
  Launcher a(data("a"), stubs("a"), "");
  // Held in an optional so that the killed launcher's object can be destroyed before another one
  // opens the same data folder.
  std::optional<Launcher> b(std::in_place, data("b"), stubs("b"), "line Hosting on 0.0.0.0:9000");
  a.sign_in("Ann", "ann@example.test");
  b->sign_in("Bob", "bob@example.test");
  const std::string a_id = a.state()["identity"];
  connect_and_accept(a, *b, b->state()["identity"]);
  const pid_t worker = b->stub_file("host-worker", ".request").second;

  // The launcher gets no chance to close its row or stop its worker. The system closes its end of
  // the worker's input, and that alone has to end the worker.
  b->process().kill_now();
  b->process().wait();
  // The worker sees its input end and goes; only its parent's reaper may still hold its entry.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto started = std::chrono::steady_clock::now();
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the last one is searched for. The state letter follows after one space: in "812 (stub) Z 1"
    // it is Z, a process that has ended but not been reaped. An empty text means the entry is
    // already gone.
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(gone());
  std::printf("host worker ended %.0f ms after its launcher was killed (expected within 2000 ms)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());

  b.reset();
  // Same data folder, so it finds the row left open, but a new stub folder.
  Launcher again(data("b"), stubs("b2"), "");
  again.until([](const Json& s) { return s["status"] == "Ready"; });
  again.act({{"action", "history"}, {"id", a_id}});
  const Json shown = again.state();
  ASSERT_EQ(shown["history"].size(), 1u) << shown.dump();
  // The lease ended with the killed process, so the next start closes the row as interrupted,
  // neither completed nor failed.
  EXPECT_EQ(shown["history"][0]["status"], "interrupted");
  again.end();
  a.end();
}

}  // namespace
}  // namespace loomview::launcher
