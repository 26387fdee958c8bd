#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace loomview {

// Injectable time source, so that lockouts, pacing and time stamps can be tested without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
  std::uint64_t unix_millis() const;
  std::uint64_t unix_seconds() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// The process's real clock.
const Clock& system_clock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();
  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::nanoseconds d);
  void set_system(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace loomview
