// `loomview host` serving controllers, all of them child processes of the built binary.

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using loomview::testing::read_file;
using loomview::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kSecret = "e2e-secret";

// One child with its output in files.
class Child {
 public:
  Child(const TempDir& dir, const std::string& name, std::vector<std::string> args)
      : out_((dir / (name + ".out")).string()), err_((dir / (name + ".err")).string()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), LOOMVIEW_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, LOOMVIEW_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  void kill_now() { kill(pid_, SIGKILL); }
  // The exit status, or 128 + the signal.
  int wait() {
    if (status_) return *status_;
    int w = 0;
    while (waitpid(pid_, &w, 0) < 0) {
    }
    status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return *status_;
  }
  // Waits until the output holds the text; false after the limit.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = 15s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Host {
  TempDir dir;
  std::unique_ptr<Child> child;
  std::string address;
  std::string cert;

  explicit Host(bool tls) {
    std::vector<std::string> args{"--data-dir", dir.path().string(), "host", "--synthetic", "--width", "64",
                                  "--height", "48", "--bind", "127.0.0.1:0", "-p", kSecret};
    if (tls) args.push_back("--tls");
    child = std::make_unique<Child>(dir, "host", args);
    EXPECT_TRUE(child->wait_for_output("Password authentication enabled")) << child->out() << child->err();
    std::smatch m;
    const std::string out = child->out();
    if (std::regex_search(out, m, std::regex("Host listening on (127\\.0\\.0\\.1:[0-9]+)"))) address = m[1];
    if (tls) {
      cert = (dir / "host.der").string();
      Child exporter(dir, "export", {"--data-dir", dir.path().string(), "export-certificate", cert});
      EXPECT_EQ(exporter.wait(), 0) << exporter.err();
    }
  }

  std::unique_ptr<Child> controller(const std::string& name, const std::string& password, int frames) {
    std::vector<std::string> args{"controller", "-c", address, "--headless", "--max-frames", std::to_string(frames),
                                  "-p", password};
    if (!cert.empty()) {
      args.push_back("--trust-cert");
      args.push_back(cert);
    }
    return std::make_unique<Child>(dir, name, args);
  }
};

TEST(HostE2e, ServesTwoControllersAtOnceAndOutlivesAnAbruptClose) {
  for (const bool tls : {false, true}) {
    Host host(tls);
    ASSERT_FALSE(host.address.empty()) << host.child->out();
    // The long one is cut off abruptly once it streams; the other one runs to its end meanwhile.
    auto doomed = host.controller("doomed", kSecret, 100'000);
    auto steady = host.controller("steady", kSecret, 45);
    ASSERT_TRUE(doomed->wait_for_output("Received 30 frames")) << doomed->out() << doomed->err();
    doomed->kill_now();
    EXPECT_EQ(steady->wait(), 0) << steady->out() << steady->err();
    EXPECT_NE(steady->out().find("Reached requested max frames (45)"), std::string::npos) << steady->out();
    // Still accepting after all that.
    auto after = host.controller("after", kSecret, 5);
    EXPECT_EQ(after->wait(), 0) << after->err();
    EXPECT_TRUE(host.child->wait_for_output("Host session with 127.0.0.1 concluded"));
  }
}

TEST(HostE2e, AThirdWrongPasswordLocksTheAddressOut) {
  Host host(false);
  ASSERT_FALSE(host.address.empty());
  for (int i = 0; i < 3; ++i) {
    auto wrong = host.controller("wrong" + std::to_string(i), "not-it", 5);
    EXPECT_EQ(wrong->wait(), 1);
    EXPECT_NE(wrong->err().find("Invalid password"), std::string::npos) << wrong->err();
  }
  auto locked = host.controller("locked", kSecret, 5);
  EXPECT_EQ(locked->wait(), 1);
  EXPECT_NE(locked->err().find("Account temporarily locked due to too many failed attempts"), std::string::npos)
      << locked->err();
}

}  // namespace
