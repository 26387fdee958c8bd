#include "host/failed_attempt_table.h"

namespace loomview::host {

std::optional<std::uint64_t> FailedAttemptTable::check_lockout(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end() || it->second.count < kThreshold) return std::nullopt;
  const auto elapsed = clock_.steady_now() - it->second.last_failure;
  if (elapsed < kLockoutDuration) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(kLockoutDuration - elapsed).count();
    return left > 0 ? static_cast<std::uint64_t>(left) : 1u;
  }
  entries_.erase(it);
  return std::nullopt;
}

void FailedAttemptTable::record_failed_attempt(const std::string& peer) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[peer];
  ++entry.count;
  entry.last_failure = clock_.steady_now();
}

void FailedAttemptTable::clear_failed_attempts(const std::string& peer) {
  std::lock_guard lock(mutex_);
  entries_.erase(peer);
}

}  // namespace loomview::host
