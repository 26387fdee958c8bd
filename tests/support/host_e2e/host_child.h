#pragma once

// The built `loomview` binary as a child process with its output in files, and a command-line
// host started that way, for end-to-end tests and whole-program benchmarks.

#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loomview::testing {

class Child {
 public:
  Child(const std::string& binary, const TempDir& dir, const std::string& name, std::vector<std::string> args);
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  void kill_now();
  // The exit status, or 128 + the signal.
  int wait();
  // Still running (not exited, not waited for).
  bool running();
  // Waits until standard output holds the text; false after the limit.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(15)) const;
  // User plus system CPU time of the process so far, in milliseconds (clock-tick resolution).
  double cpu_ms() const;

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// `loomview host --synthetic` on a free loopback port, plain or with TLS, with any further host
// options; with TLS its certificate is exported to `cert`.
struct HostChild {
  std::string binary;
  TempDir dir;
  std::unique_ptr<Child> child;
  std::string address;  // 127.0.0.1:port, empty when the host did not start
  std::uint16_t port = 0;
  std::string cert;     // path of the exported certificate, with TLS
  std::string problem;  // why the host did not start

  HostChild(std::string binary, bool tls, const std::string& password, std::vector<std::string> extra_args = {});
  bool ready() const { return problem.empty(); }
};

}  // namespace loomview::testing
