#pragma once

// The thread a process's routes run on. A bridge's two directions share one strand, so it never
// uses more than one thread at a time; on a run time of several threads each of its steps still
// woke another thread, which ran the reactor, and that hand-off cost more than the copy. While a
// RouteThread lives, select_session_route and start_host_route open their routes on it, so the
// routes' sockets, their set-up and their bridges all stay on one thread; without one they run on
// the caller's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <thread>

namespace loomview::routes {

class RouteThread {
 public:
  // Starts the thread; the first RouteThread alive is the process's route thread.
  RouteThread();
  RouteThread(const RouteThread&) = delete;
  RouteThread& operator=(const RouteThread&) = delete;
  ~RouteThread();

  // Stops the thread and waits for it: no route step runs after this. Sockets and tasks left on
  // it are released with the RouteThread, so anything on other run times that refers to them must
  // go first.
  void stop();

  boost::asio::any_io_executor executor();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  bool installed_ = false;
};

// The process's route thread, while one runs.
std::optional<boost::asio::any_io_executor> route_thread_executor();

// Runs op on the process's route thread, or right here when there is none; its value or error
// comes back to the caller's executor, and a cancellation of the caller reaches op through the
// route thread's queue.
template <typename T>
boost::asio::awaitable<T> on_route_thread(boost::asio::awaitable<T> op) {
  const auto route = route_thread_executor();
  if (!route) co_return co_await std::move(op);
  co_return co_await boost::asio::co_spawn(*route, std::move(op), boost::asio::use_awaitable);
}

}  // namespace loomview::routes
