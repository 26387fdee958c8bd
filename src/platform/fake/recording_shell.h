#pragma once

// A shell for tests: records each call ("url X", "path X", "lock") and fails those it was told to.
// Addresses are checked as the real shell checks them, so a refused one is never recorded.

#include "common/error.h"
#include "platform/shell.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loomview::platform {

class RecordingShell final : public Shell {
 public:
  std::optional<std::string> fail_url, fail_path, fail_lock;  // the error text to throw

  void open_url(std::string_view url) override {
    check_web_address(url);
    record("url " + std::string(url), fail_url);
  }
  void open_path(const std::filesystem::path& path) override { record("path " + path.string(), fail_path); }
  void lock_session() override { record("lock", fail_lock); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call, const std::optional<std::string>& failure) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    if (failure) throw Error(*failure);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace loomview::platform
