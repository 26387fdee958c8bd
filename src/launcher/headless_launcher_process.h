#pragma once

// Tests: the launcher back end as a real process (launcher_headless), driven through its
// standard input and read through its state document.

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace loomview::launcher {

namespace headless_process {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One launcher_headless whose workers are worker_stub following `script`, or the program named
// by worker_exe.
class Launcher {
 public:
  Launcher(const fs::path& data, const fs::path& stubs, const std::string& script,
           const std::string& worker_exe = WORKER_STUB_BINARY)
      : stubs_(stubs) {
    fs::create_directories(stubs);
    testing::ScopedEnv dir("WORKER_STUB_DIR", stubs.string());
    testing::ScopedEnv steps("WORKER_STUB_SCRIPT", script);
    process_.emplace(std::vector<std::string>{LAUNCHER_HEADLESS_BINARY, "--data-dir", data.string(), "--worker-exe",
                                              worker_exe},
                     true);
  }

  void act(const Json& action) { process_->write_stdin(action.dump() + "\n"); }
  Json state() {
    process_->write_stdin("state\n");
    const auto line = process_->read_line();
    return line ? Json::parse(*line) : Json();
  }
  // The first state (30 s at most) for which done holds.
  Json until(const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Json s = state();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      s = state();
    }
    EXPECT_TRUE(done(s)) << s.dump();
    return s;
  }
  void sign_in(const std::string& name, const std::string& email) {
    act({{"action", "request_otp"}, {"name", name}, {"id", email}});
    act({{"action", "verify_otp"}, {"id", email}, {"comment", "424242"}});
    until([](const Json& s) { return s["authenticated"] == true && s["apiStatus"] == "Ready" && s["identity"].get<std::string>().size() == 11; });
  }
  // The newest file of the role with this ending, and the worker's process ID from its name.
  std::pair<std::string, pid_t> stub_file(const std::string& role, const std::string& ending) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(stubs_)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(role + ".") && name.ends_with(ending)) {
          const std::string pid = name.substr(role.size() + 1, name.size() - role.size() - 1 - ending.size());
          return {testing::read_file(e.path()), static_cast<pid_t>(std::stoi(pid))};
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no " << role << ending << " in " << stubs_;
    return {"", 0};
  }
  testing::ChildProcess& process() { return *process_; }
  void end() {
    process_->close_stdin();
    EXPECT_EQ(process_->wait().status, 0);
  }

 private:
  fs::path stubs_;
  std::optional<testing::ChildProcess> process_;
};

}  // namespace headless_process

using headless_process::Launcher;

}  // namespace loomview::launcher
