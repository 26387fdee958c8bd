/*
 * Runs a binary as a child process and watches it through its output files, its exit status and
 * /proc. The kernel hands out an exit status only once, so status_ keeps it and the methods that
 * signal or wait look there first. HostChild builds on this: it starts a host, waits for its
 * output, reads the address from it and, with TLS, runs a second child to export the certificate.
 */
#include "tests/support/host_e2e/host_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace loomview::testing {

using namespace std::chrono_literals;

Child::Child(const std::string& binary, const TempDir& dir, const std::string& name, std::vector<std::string> args)
    : out_((dir / (name + ".out")).string()), err_((dir / (name + ".err")).string()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), binary);
  // The pointers lead into the strings of args, so they are taken after the insert, which moves
  // those strings.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // Without a collected status the pid still belongs to this child, even one that has exited, so
  // the signal cannot reach another process. wait() then reaps it.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

void Child::kill_now() {
  if (pid_ > 0 && !status_) kill(pid_, SIGKILL);
}

int Child::wait() {
  if (status_) return *status_;
  int w = 0;
  while (waitpid(pid_, &w, 0) < 0) {
  }
  status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  return *status_;
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int w = 0;
  // waitpid returns 0 while the child runs. Once it returns the pid the child is reaped, so the
  // status is stored for a later wait().
  if (waitpid(pid_, &w, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  return false;
}

bool Child::wait_for_output(const std::string& text, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

double Child::cpu_ms() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted from after its closing parenthesis.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first field read is number 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // The fields are in clock ticks: at 100 ticks a second, 12 + 3 ticks give 150 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

HostChild::HostChild(std::string binary_path, bool tls, const std::string& password, std::vector<std::string> extra_args)
    : binary(std::move(binary_path)) {
  // Port 0 lets the system choose a free port, which is read back from the output below.
  std::vector<std::string> args{"--data-dir", dir.path().string(), "host", "--synthetic", "--width", "64",
                                "--height", "48", "--bind", "127.0.0.1:0", "-p", password};
  if (tls) args.push_back("--tls");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  child = std::make_unique<Child>(binary, dir, "host", args);
  if (!child->wait_for_output("Password authentication enabled")) {
    problem = "the host did not start: " + child->out() + child->err();
    return;
  }
  std::smatch m;
  // Kept in a variable because the matches in m point into it.
  const std::string out = child->out();
  if (!std::regex_search(out, m, std::regex("Host listening on (127\\.0\\.0\\.1:([0-9]+))"))) {
    problem = "no listening address in: " + out;
    return;
  }
  address = m[1];
  port = static_cast<std::uint16_t>(std::stoi(m[2]));
  if (tls) {
    cert = (dir / "host.der").string();
    // A name of its own keeps this child's output files apart from the host's.
    Child exporter(binary, dir, "export", {"--data-dir", dir.path().string(), "export-certificate", cert});
    if (exporter.wait() != 0) problem = "export-certificate failed: " + exporter.err();
  }
}

}  // namespace loomview::testing
