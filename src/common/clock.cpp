/*
 * Turns a clock's readings into unsigned Unix counts and supplies both the real clock and one
 * moved by hand. The Unix counts go through the virtual system_now(), so they follow whichever
 * clock they are called on. The fake clock guards both of its time points with one mutex.
 */
#include "common/clock.h"

namespace loomview {

std::uint64_t Clock::unix_millis() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
  // A negative count would wrap to a huge number in the unsigned result.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t Clock::unix_seconds() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock()
    : system_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))),
      steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  // system_clock may tick more coarsely than a nanosecond, so the cast is explicit and drops any
  // remainder.
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += d;
}

void FakeClock::set_system(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  // Only the wall clock jumps; steady_ keeps its value, so measured intervals are unaffected.
  system_ = t;
}

}  // namespace loomview
