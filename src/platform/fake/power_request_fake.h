#pragma once

// Power requests for tests: records every call with the name of the calling thread; a scripted
// error makes the keep-awake request fail.

#include "platform/power_request.h"

#include <mutex>
#include <string>
#include <vector>

namespace loomview::platform {

class FakePowerRequests final : public PowerRequests {
 public:
  struct Call {
    std::uint32_t flags;
    std::string thread_name;
  };

  // The error of the next keep-awake requests; empty: they succeed.
  void fail_keep_awake_with(std::error_code error) {
    std::lock_guard lock(mutex_);
    keep_awake_error_ = error;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::error_code set_thread_execution_state(std::uint32_t flags) override;

 private:
  mutable std::mutex mutex_;
  std::error_code keep_awake_error_;
  std::vector<Call> calls_;
};

}  // namespace loomview::platform
