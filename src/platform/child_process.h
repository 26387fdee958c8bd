#pragma once

// Child processes of the program: started with chosen pipes, waited for, killed. Every pipe end
// the parent keeps is close-on-exec, so one child never inherits another's lifeline; a child that
// is neither waited for nor detached is killed and reaped when its record goes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomview::platform {

// An owned file descriptor; closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes; throws Error (a closed reader included).
void write_all(int fd, std::string_view bytes);

// Reads what is there, up to out.size() bytes, waiting for at least one; 0 at the end of input.
// An interrupted read is tried again. Throws Error with the system's text.
std::size_t read_some(int fd, std::span<char> out);

// Writes one byte if that cannot block: false when the pipe is full or its reader is gone.
bool write_byte_without_waiting(int fd, char byte) noexcept;

// Every child starts with only its standard descriptors (nothing else the parent holds, whoever
// opened it), an empty signal mask and default signal handling.
struct ChildOptions {
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else the parent's standard output
  bool null_stderr = false;  // else the parent's standard error
  // Keep a read end of the input pipe that is never read, only watched for the moment every
  // writer is gone (take_stdin_hangup, wait_for_hangup).
  bool keep_stdin_hangup = false;
  // Extra environment entries "NAME=value": the parent's environment with these set, replacing
  // an entry of the same name.
  std::vector<std::string> extra_env;
  // A program named without "/" is looked up on PATH.
  bool search_path = false;
};

struct ChildExit {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const noexcept { return code && *code == 0; }
};

class ChildProcess {
 public:
  // Starts program with args (argv[0] is the program path). Throws Error when it cannot start.
  static ChildProcess spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildOptions options);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that was not waited for.
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // The write end of the child's standard input, and the read end of its standard output.
  OwnedFd take_stdin() noexcept { return std::move(stdin_); }
  OwnedFd take_stdout() noexcept { return std::move(stdout_); }
  int stdout_fd() const noexcept { return stdout_.get(); }
  OwnedFd take_stdin_hangup() noexcept { return std::move(stdin_hangup_); }
  // A handle on the process itself (a pidfd): it sees the exit and signals the process without
  // ever reaching another one that reused its ID. Throws Error.
  OwnedFd open_exit_handle() const;

  // Blocks until the child ends and reaps it. Throws Error if waiting fails or it was reaped.
  ChildExit wait();
  // SIGKILL; harmless once the child is reaped.
  void kill() noexcept;
  // Without waiting: nothing while the child runs, its exit (now reaped) once it has ended. Throws
  // Error when the question itself fails.
  std::optional<ChildExit> try_wait();
  // SIGTERM, then SIGKILL once grace has passed without an end, and reaps it. Failures are ignored.
  void terminate(std::chrono::steady_clock::duration grace) noexcept;

 private:
  ChildProcess() = default;
  void finish() noexcept;
  pid_t pid_ = -1;
  bool reaped_ = true;
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stdin_hangup_;
};

// Blocks until every writer of the pipe read by hangup_fd is gone (true) or the process of
// exit_handle has ended (false).
bool wait_for_hangup(int hangup_fd, int exit_handle);
// Whether the process of exit_handle has ended; does not wait.
bool process_ended(int exit_handle);
// SIGKILL through the handle; nothing once the process is gone.
void kill_process(int exit_handle) noexcept;

// The path of the running executable.
std::filesystem::path current_executable();

// From now on a write to a pipe or socket whose reader has gone fails with EPIPE instead of ending
// the process.
void ignore_broken_pipe_signal();

}  // namespace loomview::platform
