#pragma once

// The viewer's windows live on the process's main thread (the toolkit requires it), while the
// session's coroutines run on the run time's threads. The main thread serves a queue of jobs while
// the command-line mode runs; the viewer posts its window loop there.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace loomview::controller {

class MainThreadJobs {
 public:
  // Thread-safe; the job runs on the serving thread in the order posted.
  void post(std::function<void()> job);
  // Ends serve() after the jobs posted before it.
  void post_stop();
  // Runs jobs on the calling thread until a stop arrives.
  void serve();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // an empty function is the stop
};

// The queue of the thread that serves, or null when none does.
MainThreadJobs* main_thread_jobs();

// Runs task on the context's threads (already running or started by the caller) while the calling
// thread serves viewer jobs; returns once the task has ended and rethrows its error.
void run_serving_main_thread(boost::asio::io_context& context, boost::asio::awaitable<void> task);

}  // namespace loomview::controller
