#include "routes/route_thread.h"

#include "common/error.h"

#include <atomic>

namespace loomview::routes {
namespace {

std::atomic<RouteThread*> g_route_thread{nullptr};

}  // namespace

// One thread: the hint lets the scheduler skip waking other threads, while posts from other
// threads (aborts, stop signals, spawned set-ups) stay safe.
RouteThread::RouteThread() : io_(1), work_(boost::asio::make_work_guard(io_)) {
  try {
    thread_ = std::thread([this] { io_.run(); });
  } catch (const std::exception& e) {
    throw Error("Cannot start the route thread", Error(e.what()));
  }
  RouteThread* none = nullptr;
  installed_ = g_route_thread.compare_exchange_strong(none, this);
}

RouteThread::~RouteThread() { stop(); }

void RouteThread::stop() {
  if (installed_) {
    g_route_thread.store(nullptr);
    installed_ = false;
  }
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

boost::asio::any_io_executor RouteThread::executor() { return io_.get_executor(); }

std::optional<boost::asio::any_io_executor> route_thread_executor() {
  RouteThread* thread = g_route_thread.load();
  if (thread == nullptr) return std::nullopt;
  return thread->executor();
}

}  // namespace loomview::routes
