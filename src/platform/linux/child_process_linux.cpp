/*
 * Starts, feeds, watches and ends child processes with posix_spawn, pipes and pidfds. spawn()
 * prepares pipes, signal state and environment and returns a ChildProcess that owns the pid and
 * the parent's pipe ends. reaped_ tells whether the pid still belongs to the child: once it is
 * set, no signal goes to that number, which the kernel may have given to another process. A child
 * is collected once, by wait() or try_wait(), and finish() does it for one that nobody waited for.
 * The free functions at the end work on a pidfd, which stays bound to its process.
 */
#include "platform/child_process.h"

#include "common/error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace loomview::platform {
namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second reset does nothing and cannot close an unrelated file that got the
  // same number.
  fd_ = -1;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL does not apply to pipes; SIGPIPE is ignored by callers that need it, and EPIPE
    // comes back here as an error.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("Cannot write to the child process: " + errno_text());
    }
    // A pipe may accept only part of the data: if 10 of 25 bytes were written, the loop goes on
    // with the other 15.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t read_some(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    // Fewer bytes than asked for is normal; zero, for a non-empty buffer, means the writing side
    // has closed.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw Error(errno_text());
  }
}

bool write_byte_without_waiting(int fd, char byte) noexcept {
  pollfd ready{fd, POLLOUT, 0};
  int polled;
  do {
    // A zero timeout only looks at the present state. A full pipe gives 0 here and false below.
    polled = ::poll(&ready, 1, 0);
  } while (polled < 0 && errno == EINTR);
  // A pipe that is not full has room for one more byte, so the write below cannot wait.
  if (polled != 1 || (ready.revents & POLLOUT) == 0 || (ready.revents & (POLLERR | POLLHUP)) != 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

ChildProcess ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 ChildOptions options) {
  // An end that was not asked for stays -1, which OwnedFd leaves alone.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw Error("Cannot create a pipe: " + errno_text());
  OwnedFd in_read(in[0]);
  OwnedFd in_write(in[1]);
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) throw Error("Cannot create a pipe: " + errno_text());
  OwnedFd out_read(out[0]);
  OwnedFd out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    // The copy made by dup2 lacks the close-on-exec flag, so descriptor 0 survives into the new
    // program while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  if (options.null_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors other threads opened without close-on-exec (sockets, lease files, another
  // worker's input pipe) must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling, whatever the launcher ignores, and with no
  // signal blocked, whatever the spawning thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the SIG_IGN from ignore_broken_pipe_signal()
  // would otherwise carry over to the child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string path = program.string();
  std::vector<std::string> all;
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after the last push_back, because a growing vector may move its
  // strings and leave them dangling. The same order holds for env_text below.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Compares the names before the first '=', so an extra PATH=/x drops the inherited PATH=/bin and
  // the child sees one entry for that name.
  auto overridden = [&options](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& e : options.extra_env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!overridden(*e)) env_text.emplace_back(*e);
  }
  for (const auto& e : options.extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = options.search_path ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data())
                                     : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and need not set errno, so rc is what gets translated.
  if (rc != 0) throw Error("Cannot start " + path + ": " + std::strerror(rc));

  // in_read (unless kept below) and out_write close when this function returns. If the parent held
  // on to out_write, reading the child's output would never reach its end.
  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_ = std::move(in_write);
  child.stdout_ = std::move(out_read);
  // poll reports a hang-up on this end once the write ends of the input pipe are closed. While it
  // is held the pipe has a reader even after the child is gone, so writes get no EPIPE.
  if (options.keep_stdin_hangup) child.stdin_hangup_ = std::move(in_read);
  return child;
}

// The source is left marked as reaped, so its destructor neither kills nor waits for the child
// that moved here.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stdin_hangup_(std::move(o.stdin_hangup_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held until now is killed and collected before the other one is taken over.
    finish();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, true);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stdin_hangup_ = std::move(o.stdin_hangup_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { finish(); }

// Gives no time to shut down: a child not yet collected gets SIGKILL at once. Call terminate() or
// wait() first when it should end by itself.
void ChildProcess::finish() noexcept {
  stdin_.reset();
  stdout_.reset();
  stdin_hangup_.reset();
  if (!reaped_) {
    kill();
    try {
      wait();
    } catch (const Error&) {
    }
  }
}

namespace {

// Fills one of the two fields: an exit with status 3 sets code to 3, a death by SIGKILL sets
// signal to 9.
ChildExit exit_of(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

}  // namespace

std::optional<ChildExit> ChildProcess::try_wait() {
  if (reaped_) throw Error("The child process was already waited for");
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    // Unlike in wait(), reaped_ stays false here, so finish() will still kill and collect the
    // child.
    throw Error("Cannot ask whether the child process has ended: " + errno_text());
  }
  reaped_ = true;
  return exit_of(status);
}

// Sends SIGTERM, looks every 10 ms whether the child has ended, and uses SIGKILL when grace has
// passed; a grace of zero leads straight to SIGKILL. The exit result is dropped, and a later
// wait() throws because the child is already collected.
void ChildProcess::terminate(std::chrono::steady_clock::duration grace) noexcept {
  if (reaped_ || pid_ <= 0) return;
  try {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (try_wait()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    wait();
  } catch (const Error&) {
  }
}

ChildExit ChildProcess::wait() {
  if (reaped_) throw Error("The child process was already waited for");
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    // Set on failure too, so that finish() does not signal or wait for a pid that may no longer be
    // this child's.
    reaped_ = true;
    throw Error("Cannot wait for the child process: " + errno_text());
  }
  reaped_ = true;
  ChildExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

void ChildProcess::kill() noexcept {
  // The test for a positive pid matters: kill() takes 0 as the caller's process group and -1 as
  // every process it may signal.
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  // The setting holds for the whole process; afterwards a write to a pipe without readers fails
  // with EPIPE, which write_all turns into an Error.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Must be called before the child is collected, while the pid is certain to be its own. The handle
// then keeps meaning this process even if the number is used again.
OwnedFd ChildProcess::open_exit_handle() const {
  if (reaped_) throw Error("The child process was already waited for");
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) throw Error("Cannot watch the child process: " + errno_text());
  return OwnedFd(fd);
}

bool wait_for_hangup(int hangup_fd, int exit_handle) {
  for (;;) {
    // No events asked of the pipe: only its hang-up is reported, never the bytes in it.
    pollfd fds[2] = {{hangup_fd, 0, 0}, {exit_handle, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The exit is checked first, so a child that ended counts as ended even when the same poll
    // also reports the hang-up.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool process_ended(int exit_handle) {
  pollfd fd{exit_handle, POLLIN, 0};
  int n;
  while ((n = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
  }
  // A pidfd becomes readable when its process ends, even before anybody has waited for it. A
  // failed poll gives -1 and therefore also counts as ended.
  return n != 0;
}

// Going through the pidfd cannot hit a process that took over the pid later; the error for one
// already gone is ignored.
void kill_process(int exit_handle) noexcept { (void)::syscall(SYS_pidfd_send_signal, exit_handle, SIGKILL, nullptr, 0); }

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot find the running program: " + ec.message());
  return p;
}

}  // namespace loomview::platform
