#include "files/helper_thread.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace loomview::files {

// The helper reads run, job and writes error only while busy; the caller touches them only while
// idle. phase hands them over (release on store, acquire on load).
struct HelperThread::State {
  enum Phase : int { idle, busy, stop };
  // Long enough to cover a chunk's hash and the gap between two chunks written in a row.
  static constexpr std::chrono::microseconds kSpin{200};

  std::atomic<int> phase{idle};
  void (*run)(void*) = nullptr;
  void* job = nullptr;
  std::exception_ptr error;
  std::thread thread;

  // Waits while phase equals from; returns the new phase.
  int wait_while(int from) {
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      const int now = phase.load(std::memory_order_acquire);
      if (now != from) return now;
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (;;) {
      phase.wait(from, std::memory_order_acquire);
      const int now = phase.load(std::memory_order_acquire);
      if (now != from) return now;
    }
  }

  void loop() {
    while (wait_while(idle) != stop) {
      try {
        run(job);
      } catch (...) {
        error = std::current_exception();
      }
      phase.store(idle, std::memory_order_release);
      phase.notify_one();
    }
  }
};

HelperThread::HelperThread() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([s = state_.get()] { s->loop(); });
}

HelperThread::~HelperThread() {
  if (!state_) return;
  state_->wait_while(State::busy);
  state_->phase.store(State::stop, std::memory_order_release);
  state_->phase.notify_one();
  state_->thread.join();
}

HelperThread::HelperThread(HelperThread&&) noexcept = default;

HelperThread& HelperThread::operator=(HelperThread&& other) noexcept {
  if (this != &other) {
    HelperThread old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

void HelperThread::start_raw(void (*run)(void*), void* job) {
  state_->run = run;
  state_->job = job;
  state_->error = nullptr;
  state_->phase.store(State::busy, std::memory_order_release);
  state_->phase.notify_one();
}

std::exception_ptr HelperThread::wait() {
  state_->wait_while(State::busy);
  return std::exchange(state_->error, nullptr);
}

}  // namespace loomview::files
