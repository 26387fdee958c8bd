#pragma once

// Blocking work (files, store, hashing, certificate loading, host supervision) runs on a thread pool,
// never on the threads of a session's run time. co_await run_blocking(fn) suspends the calling
// coroutine until fn has run on the pool; fn's exception is rethrown in the caller.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace loomview {

// The process-wide pool for blocking jobs.
boost::asio::thread_pool& blocking_pool();

template <typename F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool().get_executor(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          fn();
          co_return;
        } else {
          co_return fn();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace loomview
