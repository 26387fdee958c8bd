#pragma once

// Parked coroutine waiters that another thread (or coroutine) can wake. Used by the channel and the
// one-shot signal so that both serve coroutines and plain threads. A waiter supports per-operation
// cancellation: a cancelled wait completes with operation_aborted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace loomview::detail {

class AsyncWaiters {
 public:
  // A type-erased, move-only completion handler.
  class Handler {
   public:
    Handler() = default;
    template <typename H>
    explicit Handler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
    void operator()(boost::system::error_code ec) {
      auto impl = std::move(impl_);
      impl->call(ec);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void call(boost::system::error_code ec) = 0;
    };
    template <typename H>
    struct Impl final : Base {
      explicit Impl(H&& h) : handler(std::move(h)) {}
      void call(boost::system::error_code ec) override { std::move(handler)(ec); }
      H handler;
    };
    std::unique_ptr<Base> impl_;
  };

  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
    bool done = false;
  };

  // Parks a waiter. `mutex` guards this list; the caller holds it while calling. `owner` keeps the
  // list alive for the cancellation hook.
  template <typename CompletionHandler>
  void park(CompletionHandler&& h, std::mutex& mutex, std::shared_ptr<void> owner) {
    auto w = std::make_shared<Waiter>();
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    w->executor = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    w->handler = Handler(std::forward<CompletionHandler>(h));
    waiters_.push_back(w);
    if (slot.is_connected()) {
      w->slot = slot;
      slot.assign([this, w, &mutex, owner = std::move(owner)](boost::asio::cancellation_type) {
        std::unique_lock lock(mutex);
        if (w->done) return;
        waiters_.remove(w);
        w->done = true;
        lock.unlock();
        complete(w, boost::asio::error::operation_aborted);
      });
    }
  }

  // Wakes every parked waiter (the lock must be held; completion is posted, never run inline).
  void wake_all() {
    auto list = std::move(waiters_);
    waiters_.clear();
    for (auto& w : list) {
      w->done = true;
      complete(std::move(w), {});
    }
  }

  bool empty() const { return waiters_.empty(); }

 private:
  // Wakes may come from threads outside the waiter's run time, and the woken coroutine may end, and
  // its run time finish, before post returns. So the waking thread counts as work of that run time
  // until it has let go of the waiter and of every copy of its executor (a strand's last reference
  // would otherwise be dropped after its run time had gone); this executor goes last.
  static void complete(std::shared_ptr<Waiter> w, boost::system::error_code ec) {
    const auto work = boost::asio::prefer(w->executor, boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(work, [w = std::move(w), ec]() mutable {
      if (w->slot.is_connected()) w->slot.clear();
      auto h = std::move(w->handler);
      h(ec);
    });
  }

  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace loomview::detail
