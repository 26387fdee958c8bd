#pragma once

// An Xvfb of a test's own, so that tests which inject input, own selections or kill the server do
// not disturb the shared test display. It reports its display number on a pipe once it accepts
// clients, and it is told to end when the test process does, even if nothing stops it before.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace loomview::testing {

class PrivateXServer {
 public:
  PrivateXServer() = default;
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  ~PrivateXServer() { stop(); }

  // The display name (":N"), or nothing when Xvfb could not be started. Servers started at the same
  // moment by other test processes can race for one display number, so a failed start is retried.
  std::optional<std::string> start(const std::string& screen = "1024x768x24") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (auto name = start_once(screen)) return name;
      stop();
      usleep(100000 * (attempt + 1));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::optional<std::string> start_once(const std::string& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 3);  // dup2 clears close-on-exec
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return std::nullopt;
    }
    pid_ = pid;
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return std::nullopt;
    return ":" + number;
  }

  pid_t pid_ = -1;
};

}  // namespace loomview::testing
