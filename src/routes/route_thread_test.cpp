/*
 * Checks where on_route_thread runs a coroutine by comparing thread ids: on the first RouteThread
 * alive, or on the caller's run time when there is none. It also checks that errors cross back and
 * that stop() withdraws the thread.
 */
#include "routes/route_thread.h"

#include "common/error.h"
#include "routes/route_test_rig.h"
#include "tests/support/error_of.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using testing::RunTime;

asio::awaitable<std::thread::id> where() { co_return std::this_thread::get_id(); }

// The unreachable co_return makes this a coroutine, so the error is raised when it is awaited and
// not at the call.
asio::awaitable<int> fails() {
  throw Error("route step failed");
  co_return 0;
}

std::thread::id thread_of(const asio::any_io_executor& executor) {
  return asio::post(executor, asio::use_future([] { return std::this_thread::get_id(); })).get();
}

TEST(RouteThread, StepsRunOnTheFirstRouteThreadAliveAndHereWhenThereIsNone) {
  RunTime rt(2);
  // A route thread left over in this process would void the checks that follow.
  ASSERT_FALSE(route_thread_executor().has_value());
  const auto here = rt.run(on_route_thread(where()));
  EXPECT_NE(here, std::this_thread::get_id());  // on rt, where the caller runs

  std::thread::id first_id;
  {
    RouteThread first;
    first_id = thread_of(first.executor());
    {
      RouteThread second;  // not the process's: the first is still alive
      EXPECT_EQ(thread_of(*route_thread_executor()), first_id);
      EXPECT_NE(thread_of(second.executor()), first_id);
    }
    EXPECT_EQ(rt.run(on_route_thread(where())), first_id);
    EXPECT_EQ(rt.run(on_route_thread(where())), first_id);
    // An error comes back to the caller as it was raised.
    EXPECT_EQ(loomview::testing::error_message_of([&] { rt.run(on_route_thread(fails())); }), "route step failed");
    first.stop();
    EXPECT_FALSE(route_thread_executor().has_value());
  }
  // The threads of rt were running before first started, so none of them can have its id.
  EXPECT_NE(rt.run(on_route_thread(where())), first_id);
}

}  // namespace
}  // namespace loomview::routes
