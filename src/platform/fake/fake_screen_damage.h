#pragma once

// Scripted damage reports for tests, on a fake clock: changes happen at the times given, and a
// wait moves the clock to the change it ends on or to its deadline.

#include "common/clock.h"
#include "platform/screen_damage.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace loomview::platform {

class FakeScreenDamage final : public ScreenDamage {
 public:
  explicit FakeScreenDamage(FakeClock& clock) : clock_(clock) {}

  // A change at this time of the fake clock.
  void change_at(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    changes_.push_back(at);
    std::sort(changes_.begin(), changes_.end());
  }
  int clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard lock(mutex_);
    const auto now = clock_.steady_now();
    take_until(now);
    if (pending_) return true;
    if (!changes_.empty() && changes_.front() <= deadline) {
      clock_.advance(changes_.front() - now);
      take_until(changes_.front());
      return true;
    }
    if (deadline > now) clock_.advance(deadline - now);
    return false;
  }

  void clear() override {
    std::lock_guard lock(mutex_);
    take_until(clock_.steady_now());
    pending_ = false;
    ++clears_;
  }

 private:
  void take_until(std::chrono::steady_clock::time_point t) {
    while (!changes_.empty() && changes_.front() <= t) {
      changes_.erase(changes_.begin());
      pending_ = true;
    }
  }

  FakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> changes_;
  bool pending_ = false;
  int clears_ = 0;
};

}  // namespace loomview::platform
