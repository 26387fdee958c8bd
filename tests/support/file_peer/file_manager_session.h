#pragma once

// A real session behind the File Transfer window's interface, for end-to-end tests: `loomview host
// --synthetic --tls` as the host and `file_peer --file-manager` as the controller, whose stand-in
// window logs the session URL it is given. The test binary defines LOOMVIEW_BINARY and
// FILE_PEER_BINARY.

#include "tests/support/child_process.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace loomview::testing {

class FileManagerSession {
 public:
  explicit FileManagerSession(const std::string& secret)
      : secret_(secret), password_("LOOMVIEW_PASSWORD", secret), window_log_("LOOMVIEW_TEST_WINDOW_LOG", log_.string()) {}

  // Starts the host with these options and the controller with this receive folder, and waits for
  // the window's first line: the session URL.
  void start(const std::vector<std::string>& host_args, const std::filesystem::path& receive_dir) {
    host = std::make_unique<HostChild>(LOOMVIEW_BINARY, true, secret_, host_args);
    ASSERT_TRUE(host->ready()) << host->problem;
    peer = std::make_unique<ChildProcess>(
        std::vector<std::string>{FILE_PEER_BINARY, "--connect", host->address, "--trust-cert", host->cert,
                                 "--receive-dir", receive_dir.string(), "--file-manager"},
        true);
    ASSERT_EQ(peer->read_line(), "File Transfer window open");
    const auto lines = window_lines(1);
    ASSERT_FALSE(lines.empty());
    url = lines.front();
    const auto colon = url.rfind(':');
    const auto hash = url.find("/#");
    ASSERT_NE(hash, std::string::npos);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, hash - colon - 1)));
    token = url.substr(hash + 2);
  }

  // The lines the stand-in window has logged, once there are at least this many (none after a
  // generous while).
  std::vector<std::string> window_lines(std::size_t at_least) const {
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(log_);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= at_least) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  TempDir work;
  std::unique_ptr<HostChild> host;
  std::unique_ptr<ChildProcess> peer;
  std::string url;
  std::uint16_t port = 0;
  std::string token;

 private:
  std::filesystem::path log_ = work / "window.log";
  std::string secret_;
  ScopedEnv password_;
  ScopedEnv window_log_;
};

}  // namespace loomview::testing
