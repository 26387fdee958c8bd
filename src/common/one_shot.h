#pragma once

// A signal that fires once and stays fired. Copies share the signal. Threads may wait on it with
// wait()/wait_for(); coroutines with async_wait().

#include "common/async_waiters.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace loomview {

class OneShot {
 public:
  OneShot() : core_(std::make_shared<Core>()) {}

  // Returns true for the call that fired it.
  bool fire() const {
    std::unique_lock lock(core_->mutex);
    if (core_->fired) return false;
    core_->fired = true;
    core_->cv.notify_all();
    core_->waiters.wake_all();
    return true;
  }

  bool fired() const {
    std::unique_lock lock(core_->mutex);
    return core_->fired;
  }

  void wait() const {
    std::unique_lock lock(core_->mutex);
    core_->cv.wait(lock, [&] { return core_->fired; });
  }

  bool wait_for(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(core_->mutex);
    return core_->cv.wait_for(lock, d, [&] { return core_->fired; });
  }

  boost::asio::awaitable<void> async_wait() const {
    auto core = core_;
    // The initiation captures by reference only: g++ 12 destroys by-value captures of a temporary
    // inside a co_await expression twice. A cancelled wait throws system_error(operation_aborted) out of here.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&core](auto handler) {
          std::unique_lock lock(core->mutex);
          if (core->fired) {
            // Unlocked first: the posted handler may end the waiting frame, and with it the last
            // reference to core, before this function returns.
            lock.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          core->waiters.park(std::move(handler), core->mutex, core);
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
    detail::AsyncWaiters waiters;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace loomview
