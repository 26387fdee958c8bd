#pragma once

// The supervision of one host session: on a thread of its own it takes a picture about 30 times a
// second (of the user's desktop, or of the sign-in desktop through the host service), encodes it
// and queues it for the controller. While the desktop cannot be captured it sends a status card
// about once a second, moves a disconnected remote session to the console (at most every 15 s),
// asks once for the automatic sign-in of a locked session, and closes the input gate.

#include "capture/captured_frame.h"
#include "capture/screen_capturer.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/one_shot.h"
#include "host/console_resolution.h"
#include "host/recording.h"
#include "host/session_shared_state.h"
#include "host_service/console_move_outcome.h"
#include "host_service/host_service_client.h"
#include "platform/desktop_probe.h"
#include "proto/session_message.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace loomview::host {

inline constexpr std::string_view kSupervisionLogTarget = "loomview_cli";
inline constexpr std::string_view kSupervisionThreadName = "host-supervision";
// One packet per period; a slow pass is followed at once by the next, without catching up. A
// source that reports its changes is grabbed on a change, no sooner than a period after its last
// grab, and a tick without a change repeats the last picture without a grab.
inline constexpr std::chrono::nanoseconds kFramePeriod{33'000'000};
inline constexpr std::chrono::seconds kCardPause{1};
inline constexpr std::chrono::seconds kConsoleMoveInterval{15};

// What the supervision asks of the host service. The waiting calls block the supervision's own
// thread for the service's answer.
class SupervisionHostService {
 public:
  virtual ~SupervisionHostService() = default;
  // The service is enabled for this account.
  virtual bool enabled() const = 0;
  virtual bool signin_agent_active() = 0;
  // Waits up to 5 s; throws on any failure.
  virtual capture::CapturedFrame capture_signin_frame() = 0;
  virtual void stop_signin_agent() = 0;
  // Waits up to 5 s; any failure reads as unknown.
  virtual platform::SessionLockState query_session_state() = 0;
  // The automatic move of a disconnected session; waits up to 30 s; throws on failure.
  virtual host_service::ConsoleMoveOutcome move_session_to_console() = 0;
  // Starts the sign-in agent; waits up to 9 s; throws on failure.
  virtual void check_service_enrollment() = 0;
};

// Over a copy of the session's host-service client.
std::shared_ptr<SupervisionHostService> supervision_host_service(host_service::HostServiceClient client);

// The machine as the supervision sees it; defaults() gives the real one.
struct SupervisionMachine {
  std::function<bool()> user_desktop_capturable;
  std::function<bool()> is_remote_session;
  std::function<platform::SessionLockState()> current_session_lock_state;
  std::function<void(std::string_view)> host_log;
  std::function<void(std::chrono::nanoseconds)> sleep;
  const Clock* clock = &system_clock();
  static SupervisionMachine defaults();
};

struct SupervisionInputs {
  std::shared_ptr<SupervisionHostService> host_service;
  std::optional<RecordingConfig> recording;
  std::shared_ptr<SharedConsoleResolution> console_state;
  // The running flag, the input gate and the capture geometry.
  std::shared_ptr<SessionSharedState> shared;
  std::unique_ptr<capture::ScreenCapturer> capturer;
  Sender<proto::SessionMessage> outgoing;
  // Of the capture source when the session started: the size of the recording.
  std::uint64_t display_width = 0;
  std::uint64_t display_height = 0;
  SupervisionMachine machine = SupervisionMachine::defaults();
};

// Allows one request when enabled and wanted, and when none was allowed before or the last one is
// at least 15 whole seconds old; an allowed request records the time it read.
bool host_action_throttle(std::optional<std::chrono::steady_clock::time_point>& last, bool enabled, bool wanted,
                          const Clock& clock = system_clock());

// The loop on the calling thread, until the running flag is found false at the start of a pass or
// a screen message cannot be queued. Everything it was given is released when it returns.
void run_host_session_supervision(SupervisionInputs inputs);

// The running supervision thread. The thread owns all it uses, so dropping the handle without
// waiting is safe: the thread ends by itself once it sees the running flag false.
class SupervisionHandle {
 public:
  SupervisionHandle() = default;
  SupervisionHandle(std::thread thread, OneShot done) : thread_(std::move(thread)), done_(std::move(done)) {}
  SupervisionHandle(SupervisionHandle&&) noexcept = default;
  SupervisionHandle& operator=(SupervisionHandle&& other) noexcept;
  SupervisionHandle(const SupervisionHandle&) = delete;
  SupervisionHandle& operator=(const SupervisionHandle&) = delete;
  ~SupervisionHandle();

  bool finished() const { return done_.fired(); }
  // Waits for the loop to end without blocking the run time, then joins the thread.
  boost::asio::awaitable<void> wait();
  // For threads: waits and joins.
  void join();

 private:
  std::thread thread_;
  OneShot done_;
};

// Starts the loop on a thread of its own. An unexpected failure inside the loop ends it; it is
// logged at debug level and otherwise discarded.
SupervisionHandle start_host_session_supervision(SupervisionInputs inputs);

}  // namespace loomview::host
