/*
 * Makes the power request on a dedicated thread and gives the caller either a handle or an error.
 * Two channels join the sides: one carries the request's result back to the starter, the other
 * brings the stop message. The starter blocks on the result, so a handle exists only once the
 * request holds.
 */
#include "host/display_wake.h"

#include "common/error.h"
#include "platform/thread_name.h"

#include <system_error>
#include <utility>

namespace loomview::host {

namespace {

struct Report {
  std::error_code error;  // empty: the request holds
};

// On Windows the execution state belongs to the calling thread, so request and release both have
// to happen here.
void run_display_wake(platform::PowerRequests& power, Sender<Report> report, Receiver<DisplayWake::Stop> stop) {
  platform::name_current_thread(kDisplayWakeThreadName);
  const std::error_code error = power.set_thread_execution_state(platform::kKeepAwakeState);
  if (!report.send(Report{error})) {
    // With the starter gone no handle will ever send a stop, so a granted request is undone at
    // once.
    if (!error) power.set_thread_execution_state(platform::kReleaseAwakeState);
    return;
  }
  report.reset();
  if (error) return;
  (void)stop.receive();  // a stop message, or every sender gone
  power.set_thread_execution_state(platform::kReleaseAwakeState);
}

}  // namespace

DisplayWake::DisplayWake(Sender<Stop> stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}

DisplayWake::~DisplayWake() {
  if (!thread_.joinable()) return;  // moved from
  (void)stop_.send(Stop{});         // refused at once when the thread has already ended
  thread_.join();
  stop_.reset();
}

std::optional<DisplayWake> start_display_wake_thread(bool skip) {
  return start_display_wake_thread(skip, platform::make_power_requests());
}

std::optional<DisplayWake> start_display_wake_thread(bool skip, std::shared_ptr<platform::PowerRequests> power) {
  if (skip) return std::nullopt;
  auto stop = make_channel<DisplayWake::Stop>(1);
  auto report = make_channel<Report>(1);
  std::thread thread;
  try {
    // The closure shares ownership of power, which keeps it alive until the thread has made its
    // last call.
    thread = std::thread([power, report_tx = std::move(report.sender), stop_rx = std::move(stop.receiver)]() mutable {
      try {
        run_display_wake(*power, std::move(report_tx), std::move(stop_rx));
      } catch (...) {
        // An unexpected failure ends the thread; the starter sees the closed report channel.
      }
    });
  } catch (const std::system_error& e) {
    throw Error(e.code().message());
  }
  auto received = report.receiver.receive();
  if (!received) {
    // Destroying a joinable std::thread calls std::terminate, so the join must come before the
    // throw.
    thread.join();
    throw Error(std::string(kDisplayWakeClosedReport));
  }
  if (received->error) {
    thread.join();
    throw Error(received->error.message());
  }
  return DisplayWake(std::move(stop.sender), std::move(thread));
}

}  // namespace loomview::host
