#pragma once

// Keeps the display on and the system awake while a host session is served: a dedicated thread
// "host-display-wake" makes the power request once and holds it until the handle is dropped.

#include "common/channel.h"
#include "platform/power_request.h"

#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace loomview::host {

inline constexpr std::string_view kDisplayWakeThreadName = "host-display-wake";
inline constexpr std::string_view kDisplayWakeClosedReport = "receiving on a closed channel";

// The running keep-awake thread. Dropping it stops the thread, which releases the request, and
// waits for it to end.
class DisplayWake {
 public:
  struct Stop {};

  DisplayWake(Sender<Stop> stop, std::thread thread);
  DisplayWake(DisplayWake&& other) noexcept = default;
  DisplayWake& operator=(DisplayWake&&) = delete;
  DisplayWake(const DisplayWake&) = delete;
  DisplayWake& operator=(const DisplayWake&) = delete;
  ~DisplayWake();

 private:
  Sender<Stop> stop_;
  std::thread thread_;
};

// Nothing when skip is set (the synthetic picture needs no display). Otherwise starts the thread
// and waits for its report: throws Error with the system error when the request or the thread
// fails, or "receiving on a closed channel" when the thread ended without reporting.
std::optional<DisplayWake> start_display_wake_thread(bool skip);
std::optional<DisplayWake> start_display_wake_thread(bool skip, std::shared_ptr<platform::PowerRequests> power);

}  // namespace loomview::host
