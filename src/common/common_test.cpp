/*
 * Exercises errors, log filtering, the fake clock, channels, one-shot signals and run_blocking,
 * mostly through what a caller can observe. The concurrent tests pair threads with coroutines on
 * an io_context; the 5s given to run_for is only a limit for a hang, since it returns once no work
 * is left. The last two tests wrap the context's executor in WatchedExecutor, whose shared
 * ExecutorCopies counter shows whether a copy was still alive when run() returned. They switch the
 * delay on before another thread can get hold of the executor.
 */
#include "common/blocking.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/one_shot.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace loomview {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

enum class TestKind { first, second };

// An executor of an io_context that counts its live copies. A copy let go of on a thread other
// than the test's takes its time, so that one held after a completion was posted is still alive
// when the run time would otherwise have finished.
struct ExecutorCopies {
  std::atomic<int> live{0};
  std::atomic<bool> slow_elsewhere{false};
  // Taken from the thread that constructs the counter; a static one is constructed when its test
  // first reaches the declaration, so home is the test's thread.
  std::thread::id home = std::this_thread::get_id();
};

// Forwards the executor operations to Inner while each constructor adds to the shared count and
// the destructor subtracts, so live equals the number of wrappers in existence, whichever thread
// holds them.
template <typename Inner>
class WatchedExecutor {
 public:
  WatchedExecutor(Inner inner, ExecutorCopies* copies) : inner_(std::move(inner)), copies_(copies) { ++copies_->live; }
  WatchedExecutor(const WatchedExecutor& other) noexcept : inner_(other.inner_), copies_(other.copies_) { ++copies_->live; }
  // Assignment neither creates nor destroys a wrapper, so the count stays as it is.
  WatchedExecutor& operator=(const WatchedExecutor& other) noexcept {
    inner_ = other.inner_;
    return *this;
  }
  ~WatchedExecutor() {
    // The sleep comes before the decrement, so a copy being dropped on another thread still counts
    // as live for those 100ms.
    if (copies_->slow_elsewhere && std::this_thread::get_id() != copies_->home) std::this_thread::sleep_for(100ms);
    --copies_->live;
  }

  // The trailing return type removes this overload for a property that Inner cannot answer, so
  // Asio sees the same capabilities as on the bare executor.
  template <typename Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  // The result is wrapped again with the same counter. Returning the bare inner executor would let
  // the variants Asio derives, such as one that tracks outstanding work, escape the count.
  template <typename Property>
  auto require(const Property& p) const
      -> WatchedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), copies_};
  }
  template <typename Property>
  auto prefer(const Property& p) const
      -> WatchedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), copies_};
  }
  template <typename F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  ExecutorCopies* copies_;
};

asio::any_io_executor watched(asio::io_context& io, ExecutorCopies& copies) {
  return asio::any_io_executor(WatchedExecutor<asio::io_context::executor_type>(io.get_executor(), &copies));
}

TEST(Error, DisplayFormsAndKinds) {
  Error inner(TestKind::second, "connection reset");
  Error mid("TLS connect failed", inner);
  Error outer("Cannot reach host", mid);
  EXPECT_STREQ(outer.what(), "Cannot reach host");
  EXPECT_EQ(outer.chain(), "Cannot reach host: TLS connect failed: connection reset");
  // kind() looks at the outer error alone, which was built without one; find_kind() walks two
  // causes down to reach inner.
  EXPECT_FALSE(outer.kind<TestKind>().has_value());
  EXPECT_EQ(outer.find_kind<TestKind>(), TestKind::second);
  EXPECT_TRUE(inner.is(TestKind::second));
  EXPECT_EQ(to_error(std::make_exception_ptr(std::runtime_error("boom"))).chain(), "boom");
}

TEST(Error, DetailTravelsWithCopiesAndCauses) {
  Error inner(TestKind::first, "refused");
  inner.with_detail(std::string("notice"));
  const Error outer("call failed", inner);
  ASSERT_NE(outer.find_detail<std::string>(), nullptr);
  EXPECT_EQ(*outer.find_detail<std::string>(), "notice");
  // The detail belongs to the cause, so the outer error has none of its own and only the search
  // along the chain finds it.
  EXPECT_EQ(outer.detail<std::string>(), nullptr);
  EXPECT_EQ(outer.find_detail<int>(), nullptr);
  // Throwing and catching copies the error, and the copy still reaches the detail: "notice" has 6
  // characters.
  EXPECT_EQ(to_error(std::make_exception_ptr(inner)).detail<std::string>()->size(), 6u);
}

TEST(LogFilter, DirectivesWithPrefixMatching) {
  struct Case {
    const char* filter;
    const char* target;
    log::Level level;
    bool enabled;
  };
  // The filters with two directives put the longer prefix last in one pair and first in the other,
  // so neither "first match wins" nor "last match wins" would pass. The bogus level must enable
  // nothing, not even errors.
  const Case cases[] = {
      {"loomview=info", "loomview_cli", log::Level::info, true},
      {"loomview=info", "loomview_cli", log::Level::debug, false},
      {"loomview=info", "other", log::Level::error, false},
      {"loomview=info,loomview_input=debug", "loomview_input", log::Level::debug, true},
      {"loomview=info,loomview_input=debug", "loomview_cli", log::Level::debug, false},
      {"loomview_cli::clipboard=trace,loomview=warn", "loomview_cli::clipboard", log::Level::trace, true},
      {"loomview_cli::clipboard=trace,loomview=warn", "loomview_cli", log::Level::info, false},
      {"debug", "anything", log::Level::debug, true},
      {"loomview=off", "loomview_cli", log::Level::error, false},
      {"loomview=bogus", "loomview_cli", log::Level::error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::Filter(c.filter).enabled(c.target, c.level), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(Log, FieldsRenderAsKeyValueAndCaptureSeesThem) {
  // Only the value containing a space is quoted; numbers and single words stay bare.
  EXPECT_EQ(log::render("Desktop ready", {{"component", "capture"}, {"width", 1280}, {"note", "two words"}}),
            "Desktop ready component=capture width=1280 note=\"two words\"");
  log::Capture capture;
  log::write("loomview_cli", log::Level::warn, "Clipboard operation unavailable: full", {{"state", "busy"}});
  log::info("loomview_input", "pressed {}", 65);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("state"), "busy");
  EXPECT_EQ(records[1].message, "pressed 65");
  EXPECT_EQ(capture.count("pressed 65"), 1u);
}

TEST(FakeClock, AdvancesBothClocks) {
  FakeClock clock;
  auto s0 = clock.steady_now();
  auto ms0 = clock.unix_millis();
  clock.advance(1500ms);
  EXPECT_EQ(clock.steady_now() - s0, 1500ms);
  EXPECT_EQ(clock.unix_millis() - ms0, 1500u);
}

TEST(Channel, ThreadsBlockWhenFullAndDrainAfterSendersGo) {
  auto ch = make_channel<int>(2);
  // The sender moves into the thread's closure and is destroyed with it when the loop ends. That
  // closes the channel, and receive() then returns empty once the queue is drained.
  std::thread producer([s = std::move(ch.sender)] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.send(i));
  });
  std::vector<int> got;
  while (auto v = ch.receiver.receive()) got.push_back(*v);
  // Joining before the drain would deadlock: with 2 slots the producer cannot finish 100 sends
  // while nobody receives.
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, TrySendReportsFullAndClosed) {
  auto ch = make_channel<int>(1);
  EXPECT_EQ(ch.sender.try_send(1), TrySend::sent);
  int two = 2;
  EXPECT_EQ(ch.sender.try_send(two), TrySend::full);
  // The queue still holds the 1, so the next try_send must report closed although the channel is
  // also full.
  ch.receiver.reset();
  EXPECT_EQ(ch.sender.try_send(3), TrySend::closed);
  EXPECT_FALSE(ch.sender.send(4));
}

TEST(Channel, CloseWakesBlockedThreadsAndCoroutines) {
  auto ch = make_channel<int>(1);
  // Fills the only slot, so both sends below have to wait.
  ASSERT_TRUE(ch.sender.send(1));
  asio::io_context io;
  std::atomic<int> woken{0};
  // A coroutine and a thread both wait to send into the full channel.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bool ok = co_await ch.sender.async_send(2);
        EXPECT_FALSE(ok);
        ++woken;
      },
      asio::detached);
  std::thread blocked([&] {
    EXPECT_FALSE(ch.sender.send(3));
    ++woken;
  });
  std::thread runner([&] { io.run_for(5s); });
  // Gives both senders time to start waiting, so that close() has to wake them and not merely turn
  // them away.
  std::this_thread::sleep_for(50ms);
  ch.receiver.close();
  blocked.join();
  runner.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(Channel, CoroutineReceiveSeesValuesFromThreadsThenClosure) {
  auto ch = make_channel<std::string>(4);
  asio::io_context io;
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await ch.receiver.async_receive()) got.push_back(*v);
        ended = true;
      },
      asio::detached);
  std::thread producer([s = std::move(ch.sender)]() mutable {
    for (int i = 0; i < 20; ++i) s.send(std::to_string(i));
    // Drops the last sender; the coroutine first receives what is still queued, then an empty
    // optional that ends its loop.
    s.reset();
  });
  io.run_for(5s);
  producer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), 20u);
}

TEST(Channel, ReceiveRacedWithTimerIsCancelledCleanly) {
  auto ch = make_channel<int>(1);
  asio::io_context io;
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // The || operator finishes with the first side to complete and cancels the other. Nothing
        // has been sent yet, so the receive can only lose.
        auto r = co_await (ch.receiver.async_receive() || t.async_wait(asio::use_awaitable));
        // The variant follows the order of the operands: index 0 is the receive, index 1 the
        // timer.
        timer_won = r.index() == 1;
        // The channel still works after a cancelled wait.
        ch.sender.try_send(7);
        // A waiter left registered by the cancelled receive could swallow the 7 and leave this one
        // hanging.
        auto v = co_await ch.receiver.async_receive();
        EXPECT_EQ(v, 7);
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(timer_won);
}

TEST(OneShot, WakesThreadsAndCoroutinesOnce) {
  OneShot signal;
  asio::io_context io;
  bool coroutine_woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signal.async_wait();
        coroutine_woke = true;
      },
      asio::detached);
  std::thread waiter([&] { signal.wait(); });
  std::thread runner([&] { io.run_for(5s); });
  // Lets the thread and the coroutine reach their waits, so that one fire() has to wake both
  // kinds.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(signal.fire());
  // Only the call that changes the state returns true.
  EXPECT_FALSE(signal.fire());
  waiter.join();
  runner.join();
  EXPECT_TRUE(coroutine_woke);
  // The signal stays fired, so a later wait succeeds even with no time to spare.
  EXPECT_TRUE(signal.wait_for(0ms));
}

TEST(RunBlocking, RunsOffTheCallingThreadAndRethrows) {
  asio::io_context io;
  auto caller = std::this_thread::get_id();
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        auto id = co_await run_blocking([] { return std::this_thread::get_id(); });
        // The test's thread runs the context and with it this coroutine, so a different id proves
        // that the job ran elsewhere.
        EXPECT_NE(id, caller);
        // Jobs that own what they capture (a compiler fault once destroyed such captures twice).
        auto owned = std::make_shared<std::string>("captured text of some length");
        auto text = co_await run_blocking([owned, copy = std::string(*owned)] { return copy + "!"; });
        EXPECT_EQ(text, "captured text of some length!");
        // The job's closure held a second reference; a count of 2 would mean it was still alive
        // after the await.
        EXPECT_EQ(owned.use_count(), 1);
        try {
          co_await run_blocking([]() -> int { throw Error("disk full"); });
        } catch (const Error& e) {
          EXPECT_EQ(e.chain(), "disk full");
          co_return 1;
        }
        co_return 0;
      },
      asio::use_future);
  // Must come before get(): this thread drives the coroutine, so waiting on the future first would
  // never end.
  io.run();
  EXPECT_EQ(fut.get(), 1);
}


// A strand's last reference dropped on another thread after its run time had gone is a use after
// free: the run time must not finish while a thread that completed one of its waits still holds
// a copy of the waiter's executor.
TEST(OneShot, AWakeFromAnotherThreadKeepsTheWaitersRunTimeUntilItHasLetGo) {
  static ExecutorCopies copies;  // outlives a copy let go of late
  {
    asio::io_context io;
    OneShot shot;
    asio::co_spawn(watched(io, copies), [shot]() -> asio::awaitable<void> { co_await shot.async_wait(); },
                   asio::detached);
    io.poll();  // until the coroutine waits
    copies.slow_elsewhere = true;
    // Copies of a OneShot share one signal, so firing this copy wakes the coroutine that waits on
    // its own.
    std::thread waker([shot] { shot.fire(); });
    io.run();
    // If run() returned while the waker was still in its 100ms delay, its copy would show up here
    // as 1.
    EXPECT_EQ(copies.live.load(), 0);
    waker.join();
  }
  copies.slow_elsewhere = false;
}

TEST(RunBlocking, TheCallersRunTimeLastsUntilThePoolHasLetGoOfItsExecutor) {
  static ExecutorCopies copies;
  {
    asio::io_context io;
    asio::co_spawn(watched(io, copies), []() -> asio::awaitable<void> { co_await run_blocking([] {}); },
                   asio::detached);
    // Set before run(), because the coroutine starts there and hands its job to another thread.
    copies.slow_elsewhere = true;
    io.run();
    EXPECT_EQ(copies.live.load(), 0);
  }
  copies.slow_elsewhere = false;
}

}  // namespace
}  // namespace loomview
