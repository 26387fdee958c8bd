/*
 * Checks what run_on_fresh_thread gives its caller: the job runs on another thread, sees the CPU
 * set the caller had, leaves that set unchanged for the caller, and shares no stack memory with
 * jobs running at the same time. The tests read captured locals straight after the call, which
 * needs the call to return only after the job has finished.
 */
#include "platform/fresh_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace loomview::platform {
namespace {

cpu_set_t affinity_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  return set;
}

TEST(FreshThread, RunsTheJobOnAnotherThreadThatMayUseEveryCpuTheCallerMay) {
  const cpu_set_t caller = affinity_of_this_thread();
  std::thread::id ran_on;
  cpu_set_t seen;
  CPU_ZERO(&seen);
  run_on_fresh_thread([&] {
    ran_on = std::this_thread::get_id();
    seen = affinity_of_this_thread();
  });
  // A default-constructed id belongs to no thread, so this catches a job that never ran.
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Started next to the caller, but not left tied to one CPU.
  EXPECT_TRUE(CPU_EQUAL(&seen, &caller));
}

TEST(FreshThread, TheCallerGetsItsOwnCpusBackAlsoWhenTheyAreASubset) {
  const cpu_set_t everything = affinity_of_this_thread();
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &everything)) cpus.push_back(cpu);
  }
  cpu_set_t subset;
  CPU_ZERO(&subset);
  CPU_SET(cpus.front(), &subset);
  CPU_SET(cpus.back(), &subset);
  // The narrowed mask is set on a separate thread, so the test runner's own thread keeps its full
  // set.
  std::thread caller([&] {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof subset, &subset), 0);
    for (int i = 0; i < 20; ++i) {
      cpu_set_t seen;
      CPU_ZERO(&seen);
      run_on_fresh_thread([&] {
        seen = affinity_of_this_thread();
        std::this_thread::yield();
      });
      const cpu_set_t after = affinity_of_this_thread();
      ASSERT_TRUE(CPU_EQUAL(&seen, &subset)) << "call " << i;
      ASSERT_TRUE(CPU_EQUAL(&after, &subset)) << "call " << i;
    }
  });
  caller.join();
}

// Jobs at once from many callers, some nested, each filling part of its stack and checking it
// afterwards: a stack handed to two threads at once would show up as another job's bytes.
TEST(FreshThread, ConcurrentAndNestedJobsEachHaveAStackOfTheirOwn) {
  constexpr int kCallers = 8;
  constexpr int kCalls = 30;
  std::atomic<int> bad{0};
  std::atomic<int> ran{0};
  const auto fill_and_check = [&](unsigned char mark) {
    // volatile forces real stores and loads; otherwise the compiler could settle the comparison
    // without touching the stack.
    volatile unsigned char area[64 * 1024];
    for (auto& byte : area) byte = mark;
    std::this_thread::yield();
    for (const auto& byte : area) {
      if (byte != mark) {
        bad.fetch_add(1);
        break;
      }
    }
    ran.fetch_add(1);
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // c * 30 + i runs from 0 to 239, so it fits a byte and no two outer jobs share a mark. The
        // nested job uses the complement, which differs from its outer mark in every bit.
        const auto mark = static_cast<unsigned char>(c * kCalls + i);
        run_on_fresh_thread([&] {
          fill_and_check(mark);
          if (i % 8 == 0) run_on_fresh_thread([&] { fill_and_check(static_cast<unsigned char>(~mark)); });
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // i % 8 == 0 holds for 0, 8, 16 and 24, and (30 + 7) / 8 is 4, so 8 * (30 + 4) = 272 jobs must
  // have run.
  EXPECT_EQ(ran.load(), kCallers * (kCalls + (kCalls + 7) / 8));
}

}  // namespace
}  // namespace loomview::platform
