#include "platform/fresh_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace loomview::platform {
namespace {

TEST(FreshThread, RunsTheJobOnAnotherThreadThatMayUseEveryCpuTheCallerMay) {
  cpu_set_t caller;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof caller, &caller), 0);
  std::thread::id ran_on;
  cpu_set_t seen;
  CPU_ZERO(&seen);
  run_on_fresh_thread([&] {
    ran_on = std::this_thread::get_id();
    pthread_getaffinity_np(pthread_self(), sizeof seen, &seen);
  });
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Started next to the caller, but not left tied to one CPU.
  EXPECT_TRUE(CPU_EQUAL(&seen, &caller));
}

}  // namespace
}  // namespace loomview::platform
