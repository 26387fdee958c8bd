// The standalone double and the signaling child as real processes.
#include "signaling/exchange.h"

#include "tests/support/error_of.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace loomview::signaling {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  int err = -1;

  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), out(o.out), err(o.err) { o.pid = -1; }
  Child& operator=(Child&&) = delete;

  std::string read_all(int fd) const {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
  std::string read_line() const {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    ::close(out);
    ::close(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A test that stops early leaves no process behind.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
};

Child spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << args[0];
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

TEST(SignalingProcesses, StandaloneDoubleOverHttpsUntilTerminated) {
  TempDir dir;
  const auto ca = testing::make_test_ca(dir.path());
  ScopedEnv roots("SSL_CERT_FILE", ca.ca.string());
  Child server = spawn({SIGNALING_DOUBLE_BINARY, "--port", "0", "--tls", ca.server_cert.string(),
                        ca.server_key.string(), "--fault", "status:409:Busy"});
  const std::string line = server.read_line();
  const std::string prefix = "signaling_double listening on https://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string origin = line.substr(std::string("signaling_double listening on ").size());

  SignalingClient c;
  c.address = origin;
  c.token = std::string(64, 'c');
  EXPECT_EQ(testing::error_message_of([&] { signaling_request(c, "GET", "/api/client/update", "", std::chrono::seconds(10)); }),
            "Busy");

  Child child = spawn({SIGNALING_CHILD_BINARY, "exchange", origin, "GET", "/api/nowhere"});
  const std::string child_err = child.read_all(child.err);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child_err, "Busy\n");

  ::kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST(SignalingProcesses, ChildPrintsTheReplyOrTheErrorChain) {
  testing::SignalingDouble server;
  Child ok = spawn({SIGNALING_CHILD_BINARY, "exchange", "127.0.0.1:" + std::to_string(server.port()), "GET",
                    "/api/client/update"});
  EXPECT_EQ(ok.read_all(ok.out), "{}");
  EXPECT_EQ(ok.wait(), 0);
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].header_lines[1].size(), std::string("x-device-token: ").size() + 64);

  Child bad = spawn({SIGNALING_CHILD_BINARY, "exchange", "http://127.0.0.1:0", "GET", "/api/client/update"});
  EXPECT_EQ(bad.read_all(bad.err), "Use a reachable signaling address\n");
  EXPECT_EQ(bad.wait(), 1);
}

}  // namespace
}  // namespace loomview::signaling
