/*
 * Checks the keep-awake thread from outside, through a fake that records the flags and thread name
 * of each call and by counting the process's own threads by name under /proc, which needs Linux.
 * The test keeps a share in the fake, so the calls can still be read after the handle is gone. The
 * thread counts assume that no other thread of the process bears the same name.
 */
#include "host/display_wake.h"

#include "common/error.h"
#include "platform/fake/power_request_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace loomview::host {
namespace {

using platform::FakePowerRequests;

// The system keeps 15 characters of a thread's name.
const std::string kVisibleName(kDisplayWakeThreadName.substr(0, 15));

// A task that ends between the listing and the read leaves the line empty and so is not counted.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// A joined thread can stay listed for a moment while the system finishes its exit.
int threads_named_after_exit(const std::string& name) {
  // Polls for about five seconds at most (500 times 10 ms). The final count is returned either
  // way, so a thread that stays makes the caller's expectation fail.
  for (int i = 0; i < 500 && threads_named(name) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threads_named(name);
}

TEST(DisplayWake, SkipStartsNothing) {
  auto power = std::make_shared<FakePowerRequests>();
  auto wake = start_display_wake_thread(true, power);
  EXPECT_FALSE(wake.has_value());
  EXPECT_TRUE(power->calls().empty());
  EXPECT_EQ(threads_named(kVisibleName), 0);
}

TEST(DisplayWake, HoldsTheRequestOnItsThreadUntilDropped) {
  auto power = std::make_shared<FakePowerRequests>();
  for (int session = 0; session < 2; ++session) {  // one session after another
    SCOPED_TRACE(session);
    auto wake = start_display_wake_thread(false, power);
    ASSERT_TRUE(wake.has_value());
    // Needs no polling: the thread names itself before it makes the request, and the starter
    // returns only after the report.
    EXPECT_EQ(threads_named(kVisibleName), 1);
    auto calls = power->calls();
    // Session 0 sees 1 call here and 2 after the drop, session 1 sees 3 and then 4, because both
    // share one fake.
    ASSERT_EQ(calls.size(), 2u * session + 1);
    EXPECT_EQ(calls.back().flags, 0x80000003u);
    EXPECT_EQ(calls.back().thread_name, kVisibleName);

    wake.reset();  // returns only after the release
    calls = power->calls();
    ASSERT_EQ(calls.size(), 2u * session + 2);
    EXPECT_EQ(calls.back().flags, 0x80000000u);
    EXPECT_EQ(calls.back().thread_name, kVisibleName);
    EXPECT_EQ(threads_named_after_exit(kVisibleName), 0);
  }
}

TEST(DisplayWake, FailedRequestIsReportedAfterTheThreadEnded) {
  auto power = std::make_shared<FakePowerRequests>();
  power->fail_keep_awake_with(std::make_error_code(std::errc::permission_denied));
  try {
    (void)start_display_wake_thread(false, power);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), std::make_error_code(std::errc::permission_denied).message());
  }
  ASSERT_EQ(power->calls().size(), 1u);  // nothing to release
  EXPECT_EQ(threads_named_after_exit(kVisibleName), 0);
}

class ThrowingPowerRequests final : public platform::PowerRequests {
 public:
  // The exception leaves run_display_wake before it reports, which destroys the report sender and
  // makes the starter's receive come back empty.
  std::error_code set_thread_execution_state(std::uint32_t) override { throw std::runtime_error("boom"); }
};

TEST(DisplayWake, ThreadEndingWithoutReportGivesTheClosedChannelText) {
  try {
    (void)start_display_wake_thread(false, std::make_shared<ThrowingPowerRequests>());
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "receiving on a closed channel");
  }
}

}  // namespace
}  // namespace loomview::host
