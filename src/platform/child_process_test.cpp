#include "platform/child_process.h"

#include "common/error.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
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

// What the child starts with: its three descriptors only, even one another thread opened without
// close-on-exec; standard error on the null device; no blocked or ignored signal; the
// environment with the given entries replaced, not doubled.
TEST(ChildProcess, TheChildStartsClean) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  ::setenv("LOOMVIEW_CHILD_TEST", "old", 1);

  auto child = ChildProcess::spawn(
      "/bin/sh",
      {"-c", "ls /proc/self/fd | tr '\\n' ' '; echo; readlink /proc/self/fd/2; "
             "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -d '\\t'; env | grep '^LOOMVIEW_CHILD_TEST='; "
             "echo oops >&2"},
      ChildOptions{.pipe_stdout = true, .null_stderr = true, .extra_env = {"LOOMVIEW_CHILD_TEST=new"}});
  const std::string out = read_all(child.stdout_fd());
  EXPECT_TRUE(child.wait().success());
  ::close(leaked);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ::unsetenv("LOOMVIEW_CHILD_TEST");

  // ls itself opens the folder it lists as fd 3.
  EXPECT_EQ(out.substr(0, out.find('\n')), "0 1 2 3 ") << out;
  EXPECT_NE(out.find("\n/dev/null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:0000000000000000\n"), std::string::npos) << out;
  const auto ign = out.find("SigIgn:");
  ASSERT_NE(ign, std::string::npos) << out;
  EXPECT_EQ(std::stoull(out.substr(ign + 7, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_NE(out.find("LOOMVIEW_CHILD_TEST=new\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("=old"), std::string::npos) << out;
}

// The kept read end sees every writer go, and the exit handle kills the child that outlives it.
TEST(ChildProcess, HangupOfTheInputAndKillThroughTheExitHandle) {
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "exec sleep 600"},
                                   ChildOptions{.pipe_stdin = true, .keep_stdin_hangup = true});
  OwnedFd in = child.take_stdin();
  OwnedFd hangup = child.take_stdin_hangup();
  OwnedFd handle = child.open_exit_handle();
  write_all(in.get(), "request\n");
  EXPECT_FALSE(process_ended(handle.get()));
  in.reset();
  EXPECT_TRUE(wait_for_hangup(hangup.get(), handle.get()));
  EXPECT_FALSE(process_ended(handle.get()));
  kill_process(handle.get());
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_TRUE(process_ended(handle.get()));
  kill_process(handle.get());  // harmless once it is gone

  // An exit before the hang-up ends the wait too.
  auto quick = ChildProcess::spawn("/bin/true", {}, ChildOptions{.pipe_stdin = true, .keep_stdin_hangup = true});
  OwnedFd quick_in = quick.take_stdin();
  OwnedFd quick_hangup = quick.take_stdin_hangup();
  OwnedFd quick_handle = quick.open_exit_handle();
  EXPECT_FALSE(wait_for_hangup(quick_hangup.get(), quick_handle.get()));
  EXPECT_TRUE(quick.wait().success());
}

TEST(ChildProcess, AProgramThatCannotStartFails) {
  EXPECT_THROW(ChildProcess::spawn("/nonexistent/program", {}, ChildOptions{}), Error);
}

}  // namespace
}  // namespace loomview::platform
