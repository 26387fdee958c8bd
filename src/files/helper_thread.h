#pragma once

// A thread of its own that runs one job at a time beside the caller: start() hands a job over and
// returns at once, wait() waits for it. A chunk's work takes tens of microseconds, about what
// putting a thread to sleep and waking it costs, so both sides spin a little before they block.

#include <exception>
#include <memory>

namespace loomview::files {

class HelperThread {
 public:
  HelperThread();
  ~HelperThread();  // waits for a job still running, then stops the thread
  HelperThread(HelperThread&&) noexcept;
  HelperThread& operator=(HelperThread&&) noexcept;

  // Runs job() on the helper; job must stay valid until wait(). One job at a time, and every
  // start() is followed by a wait().
  template <typename F>
  void start(F& job) {
    start_raw([](void* j) { (*static_cast<F*>(j))(); }, &job);
  }

  // Waits for the job; what it threw, if anything.
  std::exception_ptr wait();

 private:
  void start_raw(void (*run)(void*), void* job);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace loomview::files
