/*
 * Runs the launcher's watcher functions against real children and pipes. Shell one-liners stand in
 * for the host worker, and each watcher is called directly, so its queued actions, return value or
 * fired signals can be checked once it has returned. The host cases also check that the child was
 * reaped and that no descriptor stayed open. The input watcher runs on its own thread because it
 * blocks until the pipe gives a byte or ends.
 */
#include "launcher/watchers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace loomview::launcher {
namespace {

// The count includes the descriptor the iterator itself opens. Both calls include it, so it
// cancels out when a count before is compared with one after.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

platform::ChildProcess stub(const std::string& script) {
  return platform::ChildProcess::spawn("/bin/sh", {"-c", script}, platform::ChildOptions{.pipe_stdout = true});
}

std::vector<std::pair<std::string, std::string>> run_host_watcher(const std::string& script) {
  auto [sender, receiver] = make_action_queue();
  auto child = stub(script);
  // Taken before the move, since the watcher then owns the child. Afterwards waitpid gives -1 only
  // if nothing is left to wait for; 0 would mean still running, and the pid itself a zombie
  // collected just now.
  const pid_t pid = child.pid();
  watch_host_worker(std::move(child), sender);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
  std::vector<std::pair<std::string, std::string>> got;
  while (auto a = receiver.try_receive()) got.emplace_back(a->action, a->comment);
  return got;
}

using Queued = std::vector<std::pair<std::string, std::string>>;

TEST(WatchHostWorker, FirstLineThenExit) {
  const std::size_t before = open_fds();
  struct Case {
    std::string script;
    // Pairs of action and comment, in queue order. A blank first line counts as no line, blanks
    // around a line are trimmed, later output queues nothing, and death by a signal counts as
    // failed.
    Queued queued;
  } cases[] = {
      {"printf '\\n'; exit 0", {{"host_status", std::string(kHostExitedEarly)}, {"host_stopped", "completed"}}},
      {"exit 3", {{"host_status", std::string(kHostExitedEarly)}, {"host_stopped", "failed"}}},
      {"printf '  Hosting on 127.0.0.1:5000  \\n'; printf 'more output\\n'; exit 0",
       {{"host_status", "Hosting on 127.0.0.1:5000"}, {"host_stopped", "completed"}}},
      {"printf 'Host ready {}\\n'; exit 3", {{"host_status", "Host ready {}"}, {"host_stopped", "failed"}}},
      {"printf 'Host ready \\377\\n'; exit 0",
       {{"host_status", "Host startup failed: stream did not contain valid UTF-8"}, {"host_stopped", "completed"}}},
      {"head -c 70000 /dev/zero | tr '\\0' a; printf '\\n'; head -c 2097152 /dev/zero; exit 0",
       {{"host_status", "Host startup failed: Host readiness line is too long"}, {"host_stopped", "completed"}}},
      {"printf 'Hosting on 127.0.0.1:1\\n'; kill -9 $$",
       {{"host_status", "Hosting on 127.0.0.1:1"}, {"host_stopped", "failed"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_host_watcher(c.script), c.queued) << c.script;
  EXPECT_EQ(open_fds(), before);
}

TEST(CollectOutput, KeepsTheLimitAndDrainsTheRest) {
  auto child = stub("head -c 2097152 /dev/zero");
  bool overflow = false;
  // Must come before wait(): 2 MiB is more than a pipe holds by default, so the child would block
  // in its write and never end.
  const std::string out = collect_output(child.stdout_fd(), kSessionOutputLimit, overflow);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(out.size(), kSessionOutputLimit);
  EXPECT_TRUE(child.wait().success());  // the child could write everything and end
}

TEST(WatchWorkerInput, EndOfInputAFurtherByteOrABufferedOneStops) {
  enum class Then { close_input, write_byte, nothing };
  struct Case {
    std::string written;  // before the request line is read
    Then then;
  } cases[] = {{"{}\n", Then::close_input}, {"{}\n", Then::write_byte}, {"{}\nx", Then::nothing}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    BufferedInput in(fds[0]);
    // In the third case the line and the "x" were written together, so the "x" may already sit in
    // the reader's buffer, where polling the descriptor would not show it.
    ASSERT_EQ(in.read_line(65537), "{}\n");
    OneShot stop;
    OneShot by_byte;
    std::thread t([&] { watch_worker_input(in, stop, by_byte); });
    if (c.then == Then::close_input) ::close(fds[1]);
    if (c.then == Then::write_byte) ASSERT_EQ(::write(fds[1], "q", 1), 1);
    t.join();  // the buffered byte alone ends it too: the writer is still open then
    EXPECT_TRUE(stop.fired());
    // A byte is the user's Disconnect; the end of input is a launcher that went away.
    EXPECT_EQ(by_byte.fired(), c.then != Then::close_input);
    // The close_input case has closed this end already, and a second close could hit a reused
    // number.
    if (c.then != Then::close_input) ::close(fds[1]);
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace loomview::launcher
