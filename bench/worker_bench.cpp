// The host worker's start and stop beside the program's plainest start, in one run: spawn to
// its "Hosting on" line (ready), input pipe closed to exit (stop), and `loomview --help` from
// spawn to exit (help). Each figure is the median of the rounds; the limits are ready <= 2x help
// and stop <= help.
//
// stop is taken once a headless controller has signed in and left, the moment a launcher stops a
// host. A host stopped at once after its readiness line first finishes hashing its access key;
// that figure (stop_at_ready) is printed beside, without a limit.

#include "platform/child_process.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using loomview::platform::ChildOptions;
using loomview::platform::ChildProcess;

constexpr int kRounds = 9;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main() {
  std::vector<double> help, ready, stop, stop_at_ready;
  for (int round = 0; round < kRounds; ++round) {
    {
      const auto start = Clock::now();
      auto child = ChildProcess::spawn(LOOMVIEW_BINARY, {"--help"}, ChildOptions{.pipe_stdout = true});
      drain(child.stdout_fd());
      child.wait();
      help.push_back(ms_since(start));
    }
    for (const bool signed_in : {true, false}) {
      const auto start = Clock::now();
      auto child = ChildProcess::spawn(LOOMVIEW_BINARY, {"host-worker"},
                                       ChildOptions{.pipe_stdin = true, .pipe_stdout = true, .null_stderr = true});
      auto in = child.take_stdin();
      loomview::platform::write_all(in.get(), "{\"bind\":\"127.0.0.1:0\",\"password\":\"bench-key\"}\n");
      const std::string line = read_line(child.stdout_fd());
      if (line.rfind("Hosting on ", 0) != 0) {
        std::printf("worker host-worker did not get ready: %s\n", line.c_str());
        return 1;
      }
      if (signed_in) {
        ready.push_back(ms_since(start));
        auto controller = ChildProcess::spawn(
            LOOMVIEW_BINARY,
            {"controller", "-c", line.substr(std::string("Hosting on ").size()), "--headless", "--max-frames", "1", "-p",
             "bench-key"},
            ChildOptions{.pipe_stdout = true, .null_stderr = true});
        drain(controller.stdout_fd());
        if (!controller.wait().success()) {
          std::printf("worker controller could not sign in\n");
          return 1;
        }
      }
      const auto closed = Clock::now();
      in.reset();
      drain(child.stdout_fd());
      child.wait();
      (signed_in ? stop : stop_at_ready).push_back(ms_since(closed));
    }
  }
  const double h = median(help), r = median(ready), s = median(stop);
  std::printf("worker help_ms=%.1f ready_ms=%.1f stop_ms=%.1f stop_at_ready_ms=%.1f\n", h, r, s,
              median(stop_at_ready));
  std::printf("limits ready_ms<=%.1f (2x help) %s, stop_ms<=%.1f (help) %s\n", 2 * h, r <= 2 * h ? "met" : "MISSED", h,
              s <= h ? "met" : "MISSED");
  return 0;
}
