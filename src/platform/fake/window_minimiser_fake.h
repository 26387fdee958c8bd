#pragma once

// Scripted top-level windows for tests; records the minimise requests.

#include "platform/window_minimiser.h"

#include <mutex>
#include <vector>

namespace loomview::platform {

class FakeDesktopWindows final : public DesktopWindows {
 public:
  std::vector<TopLevelWindow> windows;
  std::optional<std::string> listing_error;  // set: the listing fails with this text

  std::vector<WindowId> minimised() const {
    std::lock_guard lock(mutex_);
    return minimised_;
  }

  std::optional<std::string> enumerate_top_level_windows(
      const std::function<void(const TopLevelWindow&)>& visit) override {
    if (listing_error) return listing_error;
    for (const auto& w : windows) visit(w);
    return std::nullopt;
  }
  void minimise_async(WindowId window) override {
    std::lock_guard lock(mutex_);
    minimised_.push_back(window);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WindowId> minimised_;
};

}  // namespace loomview::platform
