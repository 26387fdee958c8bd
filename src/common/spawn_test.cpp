#include "common/spawn.h"

#include "common/error.h"
#include "common/one_shot.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loomview {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Strand = asio::strand<asio::any_io_executor>;

// A multi-threaded io_context whose threads count what escapes run() instead of ending the process.
class Pool {
 public:
  Pool() {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            ++escaped;
          }
        }
      });
    }
  }
  ~Pool() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  Strand strand() { return asio::make_strand(io_.get_executor()); }

  std::atomic<int> escaped{0};

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// What the caller of run_on_strand saw: nothing, or the text of its error.
using Outcome = std::optional<std::string>;

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted ? "aborted" : x.what();
  } catch (const std::exception& x) {
    return x.what();
  }
}

// The caller: runs body on child, then keeps awaiting on its own, so that its cancellation slot is
// cleared and reused right after the body's end.
asio::awaitable<void> caller(Strand child, asio::awaitable<void> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  try {
    co_await run_on_strand(child, std::move(body));
  } catch (...) {
    error = std::current_exception();
  }
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

// The end of a caller, with the cancellation slot the test controls. No executor of its own, so
// that a request reaches the caller on the thread that makes it.
struct CallerEnded {
  using cancellation_slot_type = asio::cancellation_slot;
  asio::cancellation_slot slot;
  std::promise<Outcome>* outcome;

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr e) { outcome->set_value(e ? Outcome(error_text(e)) : std::nullopt); }
};

// Starts caller on its executor, which belongs to another io_context than the body's strand, so
// that the body never starts before run_on_strand has returned to its caller.
struct CallerRun {
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;
  std::promise<Outcome> outcome;

  void start(Strand child, asio::awaitable<void> body) {
    asio::co_spawn(executor, caller(std::move(child), std::move(body)), CallerEnded{cancel.slot(), &outcome});
  }
  // On the caller's executor, as a real canceller would be.
  void cancel_later() {
    asio::post(executor, [this] { cancel.emit(asio::cancellation_type::terminal); });
  }
  // Blocks until the caller's executor is idle, that is until the caller has suspended.
  void wait_until_suspended() {
    std::promise<void> idle;
    asio::post(executor, [&idle] { idle.set_value(); });
    idle.get_future().wait();
  }
  Outcome wait() {
    auto future = outcome.get_future();
    if (future.wait_for(10s) != std::future_status::ready) return "caller never ended";
    return future.get();
  }
};

asio::awaitable<void> checked_body(Strand strand, bool fail, std::atomic<bool>* on_strand) {
  *on_strand = strand.running_in_this_thread();
  co_await asio::post(strand, asio::use_awaitable);
  if (fail) throw Error("body failed");
}

TEST(RunOnStrand, RunsTheBodyOnTheStrandAndPassesItsOutcome) {
  Pool pool;
  Pool callers;
  struct Case {
    bool fail;
    Outcome expected;
  };
  for (const Case& c : {Case{false, std::nullopt}, Case{true, "body failed"}}) {
    CallerRun run{callers.strand()};
    std::atomic<bool> on_strand{false};
    const Strand child = pool.strand();
    run.start(child, checked_body(child, c.fail, &on_strand));
    EXPECT_EQ(run.wait(), c.expected);
    EXPECT_TRUE(on_strand);
  }
  EXPECT_EQ(pool.escaped + callers.escaped, 0);
}

asio::awaitable<void> waits_for_ever(OneShot started, OneShot never) {
  started.fire();
  co_await never.async_wait();
}

TEST(RunOnStrand, TheCallersCancellationReachesASuspendedBody) {
  Pool pool;
  Pool callers;
  CallerRun run{callers.strand()};
  OneShot started;
  run.start(pool.strand(), waits_for_ever(started, OneShot()));
  ASSERT_TRUE(started.wait_for(10s));
  run.cancel_later();
  EXPECT_EQ(run.wait(), Outcome("aborted"));
  EXPECT_EQ(pool.escaped + callers.escaped, 0);
}

// Asks for the caller's cancellation at its very end, after `steps` more suspensions or none.
asio::awaitable<void> cancels_caller_at_end(Strand strand, CallerRun* run, int steps) {
  co_await asio::post(strand, asio::use_awaitable);
  run->cancel_later();
  for (int i = 0; i < steps; ++i) co_await asio::post(strand, asio::use_awaitable);
}

TEST(RunOnStrand, ACallerCancelledAsItsBodyEndsNeverReachesTheEndedBody) {
  Pool pool;
  Pool callers;
  for (int i = 0; i < 500; ++i) {
    CallerRun run{callers.strand()};
    const Strand child = pool.strand();
    run.start(child, cancels_caller_at_end(child, &run, i % 3));
    const Outcome outcome = run.wait();
    // Whether the request came in time to cancel the body or not, the caller ends cleanly.
    ASSERT_TRUE(!outcome || *outcome == "aborted") << "iteration " << i << ": " << *outcome;
  }
  EXPECT_EQ(pool.escaped + callers.escaped, 0);
}

// Cancels the caller (and so itself) from inside, before its first suspension.
asio::awaitable<void> cancelled_before_suspending(CallerRun* run, std::atomic<bool>* went_on) {
  run->wait_until_suspended();
  run->cancel.emit(asio::cancellation_type::terminal);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  *went_on = true;
}

TEST(RunOnStrand, ABodyCancelledBeforeItFirstSuspendsEndsWithItsError) {
  Pool pool;
  Pool callers;
  for (int i = 0; i < 50; ++i) {
    CallerRun run{callers.strand()};
    std::atomic<bool> went_on{false};
    run.start(pool.strand(), cancelled_before_suspending(&run, &went_on));
    ASSERT_EQ(run.wait(), Outcome("aborted")) << "iteration " << i;
    ASSERT_FALSE(went_on);
  }
  EXPECT_EQ(pool.escaped + callers.escaped, 0);
}

}  // namespace
}  // namespace loomview
