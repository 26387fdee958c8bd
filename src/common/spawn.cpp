#include "common/spawn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace loomview {
namespace {

namespace asio = boost::asio;

// One run_on_strand: touched only on its strand; shared with the caller's cancellation forwarder,
// which may fire on any thread, also after the end.
struct StrandRun {
  asio::cancellation_signal signal;
  bool finished = false;
};

struct StrandRunForwarder {
  std::shared_ptr<StrandRun> run;
  asio::strand<asio::any_io_executor> strand;
  void operator()(asio::cancellation_type type) {
    asio::dispatch(strand, [run = run, type] {
      if (!run->finished) run->signal.emit(type);
    });
  }
};

}  // namespace

asio::awaitable<void> settled(asio::awaitable<void> body) {
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> run_on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> body) {
  // The initiation captures by reference only (see OneShot::async_wait).
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&strand, &body](auto handler) {
        auto run = std::make_shared<StrandRun>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The caller's executor, counted as work of its run time, which may be another than the
        // strand's: the completion ends with this copy, the last one it lets go of, since once posted
        // the caller may end and its run time finish.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::co_spawn(strand, settled(std::move(body)),
                       asio::bind_cancellation_slot(run->signal.slot(), [run, handler = std::move(handler),
                                                                         work = std::move(work)](std::exception_ptr e) mutable {
                         run->finished = true;
                         const auto held = std::move(work);
                         asio::post(held, [h = std::move(handler), e]() mutable { std::move(h)(e); });
                       }));
        // Only once the spawn has taken its slot: from here on a request may reach it.
        if (slot.is_connected()) slot.template emplace<StrandRunForwarder>(StrandRunForwarder{run, strand});
      },
      asio::use_awaitable);
}

}  // namespace loomview
