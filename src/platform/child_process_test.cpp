#include "platform/child_process.h"

#include "common/error.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace loomview::platform {
namespace {

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ChildProcess, PipesExitCodesAndSignals) {
  const std::size_t before = open_fds();
  {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "read line; echo \"got $line\"; exit 3"},
                                     ChildOptions{.pipe_stdin = true, .pipe_stdout = true});
    OwnedFd in = child.take_stdin();
    write_all(in.get(), "hello\n");
    in.reset();
    EXPECT_EQ(read_all(child.stdout_fd()), "got hello\n");
    const ChildExit exit = child.wait();
    EXPECT_EQ(exit.code, 3);
    EXPECT_FALSE(exit.success());
  }
  {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "kill -9 $$"}, ChildOptions{.pipe_stdout = true});
    const ChildExit exit = child.wait();
    EXPECT_EQ(exit.signal, SIGKILL);
    EXPECT_FALSE(exit.code);
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(ChildProcess, ASecondChildDoesNotHoldTheFirstOnesInput) {
  // The first child ends when its input closes; had the second inherited the write end, it would not.
  auto first = ChildProcess::spawn("/bin/sh", {"-c", "cat >/dev/null"}, ChildOptions{.pipe_stdin = true});
  auto second = ChildProcess::spawn("/bin/sh", {"-c", "read x"}, ChildOptions{.pipe_stdin = true});
  OwnedFd first_in = first.take_stdin();
  first_in.reset();
  EXPECT_TRUE(first.wait().success());
}

TEST(ChildProcess, DroppingAnUnwaitedChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "exec sleep 600"}, ChildOptions{});
    pid = child.pid();
  }
  // Reaped: the pid no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ChildProcess, AProgramThatCannotStartFails) {
  EXPECT_THROW(ChildProcess::spawn("/nonexistent/program", {}, ChildOptions{}), Error);
}

}  // namespace
}  // namespace loomview::platform
