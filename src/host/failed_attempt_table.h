#pragma once

// Failed authentications per peer address. Three failures lock the address out until 30 s have
// passed since the last one; below three, failures never expire. One table per listener, shared by
// its connections; every operation takes the table's own short lock, never held across a wait.

#include "common/clock.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace loomview::host {

struct FailedAttemptEntry {
  std::uint32_t count = 0;
  std::chrono::steady_clock::time_point last_failure;
};

class FailedAttemptTable {
 public:
  static constexpr std::chrono::seconds kLockoutDuration{30};
  static constexpr std::uint32_t kThreshold = 3;

  explicit FailedAttemptTable(const Clock& clock = system_clock()) : clock_(clock) {}

  // Whole seconds left of the peer's lockout (at least 1), or none. An expired lockout is removed,
  // so the next failure counts from one again.
  std::optional<std::uint64_t> check_lockout(const std::string& peer);
  void record_failed_attempt(const std::string& peer);
  void clear_failed_attempts(const std::string& peer);

 private:
  const Clock& clock_;
  std::mutex mutex_;  // guards entries_
  std::map<std::string, FailedAttemptEntry> entries_;
};

}  // namespace loomview::host
