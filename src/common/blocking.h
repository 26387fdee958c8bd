#pragma once

// Blocking work (files, store, hashing, certificate loading, host supervision) runs on a thread pool,
// never on the threads of a session's run time. co_await run_blocking(fn) suspends the calling
// coroutine until fn has run on the pool; fn's exception is rethrown in the caller.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace loomview {

// The process-wide pool for blocking jobs.
boost::asio::thread_pool& blocking_pool();

// Not a coroutine itself, so the job is moved straight into the pool's task. The result must be
// default-constructible.
namespace detail {
// Moves the job out of the pool task, so that what it captured is released on the pool thread once
// it has run, before the caller resumes; the task itself is freed only after the caller may have
// gone on.
template <typename F>
F finish(F& job) {
  return std::move(job);
}

template <typename R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

template <typename F>
auto run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Signature = typename detail::BlockingSignature<R>::type;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [](auto handler, F job) {
        // The caller's executor, counted as work of its run time. The completion may end the caller
        // and let its run time finish before post returns on the pool thread, so this is the last
        // copy of that executor the pool thread lets go of (a strand's last reference would
        // otherwise be dropped here after its run time had gone).
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                            job = std::move(job)]() mutable {
          const auto held = std::move(work);
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              detail::finish(job)();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(held, [h = std::move(handler), error]() mutable { std::move(h)(error); });
          } else {
            R result{};
            try {
              result = detail::finish(job)();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(held, [h = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(h)(error, std::move(result));
            });
          }
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace loomview
