/*
 * Runs a coroutine on the context's threads while the calling thread works through a locked job
 * queue. A global pointer publishes the queue during the call, and the coroutine's completion
 * posts the empty function that ends the loop.
 */
#include "controller/viewer_main_thread.h"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>

namespace loomview::controller {
namespace {

std::atomic<MainThreadJobs*> g_jobs{nullptr};

}  // namespace

void MainThreadJobs::post(std::function<void()> job) {
  // An empty job would read as the stop and end serve() early.
  if (!job) return;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void MainThreadJobs::post_stop() {
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back();
  }
  cv_.notify_one();
}

void MainThreadJobs::serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!job) return;
    // The mutex is released here, so a job can itself post.
    job();
  }
}

MainThreadJobs* main_thread_jobs() { return g_jobs.load(); }

void run_serving_main_thread(boost::asio::io_context& context, boost::asio::awaitable<void> task) {
  MainThreadJobs jobs;
  MainThreadJobs* previous = g_jobs.exchange(&jobs);
  std::exception_ptr error;
  boost::asio::co_spawn(context, std::move(task), [&jobs, &error](std::exception_ptr e) {
    // Set before the stop is posted, so the queue's mutex makes it visible to the serving thread.
    error = e;
    jobs.post_stop();
  });
  jobs.serve();
  g_jobs.store(previous);
  if (error) std::rethrow_exception(error);
}

}  // namespace loomview::controller
