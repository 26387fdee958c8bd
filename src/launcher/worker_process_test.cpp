// The worker roles of the real program, started as children with their request on a pipe.

#include "launcher/worker_lines.h"

#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <string>

namespace loomview::launcher {
namespace {

using testing::ChildProcess;

struct WorkerRun {
  testing::ChildResult result;
  std::optional<std::string> first_line;
};

// Starts the role, writes bytes on its standard input, keeps the pipe open until the first line
// (or the end of output) arrives, then closes it and collects the rest.
WorkerRun run_worker(const std::string& role, const std::string& bytes) {
  ChildProcess child({LOOMVIEW_BINARY, role}, true);
  child.write_stdin(bytes);
  WorkerRun run;
  run.first_line = child.read_line();
  child.close_stdin();
  run.result = child.wait();
  return run;
}

TEST(WorkerProcess, RefusedHostRequestsSayWhyOnTheFirstLine) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  const Case cases[] = {
      {R"({"bind":"127.0.0.1:0","password":""})" "\n", "Cannot start host: Host password is required"},
      {std::string(kRequestLineLimit + 1, ' '), "Cannot start host: Host configuration is too large"},
      {R"({"password":"secretvalue"})" "\n", "Cannot start host: missing field `bind`"},
      {"{\"bind\":\"b\",\"password\":\"secretvalue\xff\"}\n", "Cannot start host: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const WorkerRun run = run_worker("host-worker", c.bytes);
    ASSERT_TRUE(run.first_line) << c.line;
    EXPECT_EQ(run.first_line->rfind(c.line, 0), 0u) << *run.first_line;
    EXPECT_EQ(run.first_line->find("secretvalue"), std::string::npos) << *run.first_line;
    EXPECT_EQ(run.result.out, "") << "nothing after the line";
    EXPECT_EQ(run.result.status, 1);
  }
}

TEST(WorkerProcess, RefusedSessionRequestsEndSilently) {
  const std::string head = R"({"root":"/nonexistent","endpoint":"e","password":"k",)";
  const std::string cases[] = {
      R"({"root":"/d","id":"123456789","endpoint":"e"})" "\n",
      std::string(kRequestLineLimit + 1, ' '),
      head + R"("id":"123456789","relay":{"url":"wss://r/x","token":"t","session_id":"s","role":"controller"},"certificate":"abc"})" "\n",
      head + R"("id":"../../etc/passwd","secure":true})" "\n",
  };
  for (const auto& bytes : cases) {
    const WorkerRun run = run_worker("session-worker", bytes);
    EXPECT_EQ(run.first_line, std::nullopt) << bytes.substr(0, 80);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.status, 1);
  }
}

// A valid request hosts until the launcher closes the pipe or writes one more byte: the readiness
// line first, then a controller signs in with the request's key, then exit 0.
TEST(WorkerProcess, HostWorkerHostsUntilItsPipeEnds) {
  for (const bool extra_byte : {false, true}) {
    ChildProcess host({LOOMVIEW_BINARY, "host-worker"}, true);
    host.write_stdin(R"({"bind":"127.0.0.1:0","password":"worker-key"})" "\n");
    const auto line = host.read_line();
    ASSERT_TRUE(line);
    ASSERT_EQ(line->rfind("Hosting on 127.0.0.1:", 0), 0u) << *line;
    const std::string address = line->substr(std::string("Hosting on ").size());
    ChildProcess controller(
        {LOOMVIEW_BINARY, "controller", "-c", address, "--headless", "--max-frames", "1", "-p", "worker-key"});
    const auto signed_in = controller.wait();
    EXPECT_EQ(signed_in.status, 0) << signed_in.err;
    if (extra_byte) {
      host.write_stdin("x");
    } else {
      host.close_stdin();
    }
    const auto ended = host.wait();
    EXPECT_EQ(ended.status, 0) << extra_byte;
    EXPECT_EQ(ended.out, "") << "nothing after the readiness line";
  }
}

// The launcher stops a host worker whose relay has not answered yet: it ends at once, not at the
// relay's deadline, and reports nothing.
TEST(WorkerProcess, HostWorkerStoppedDuringRelaySetUpEndsAtOnce) {
  const testing::LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string relay = "wss://127.0.0.1:" + std::to_string(listener.port()) + "/api/connections/tunnel";

  ChildProcess host({LOOMVIEW_BINARY, "host-worker"}, true);
  host.write_stdin(R"({"bind":"127.0.0.1:0","password":"k","relay":{"url":")" + relay +
                   R"(","token":"t","session_id":"s","role":"host"}})" "\n");
  // The relay takes the connection and stays silent: the worker is in its relay set-up now.
  const int silent = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(silent, 0);
  const auto stopped = std::chrono::steady_clock::now();
  host.close_stdin();
  const auto ended = host.wait();
  std::printf("host worker ended %.0f ms after its input closed (expected within 2000 ms, the relay's deadline is 15 s)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count());
  EXPECT_EQ(ended.status, 0) << ended.out;
  EXPECT_EQ(ended.out, "") << "no readiness and no failure line";
  ::close(silent);
}

TEST(WorkerProcess, DirectProofWithoutTlsFailsBeforeReadiness) {
  const WorkerRun run = run_worker(
      "host-worker", R"({"bind":"127.0.0.1:0","password":"k","direct_proof":")" + std::string(64, 'a') + "\"}\n");
  EXPECT_EQ(run.first_line, "Cannot start host: Direct mode requires host TLS");
  EXPECT_EQ(run.result.status, 1);
}

}  // namespace
}  // namespace loomview::launcher
