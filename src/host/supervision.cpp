/*
 * Keeps one host session supplied with pictures until the running flag is cleared or the outgoing
 * channel closes. A pass streams the sign-in agent's frame when the agent is active; otherwise it
 * repeats the last picture or grabs the desktop, and a failed grab leads to recovery attempts or a
 * status card. The pacing step at the end of a pass sets the wait and decides whether the next
 * pass may repeat. Loop state belongs to the supervision thread, while the flags, geometry and
 * console state are shared with other code through atomics and locks. The handle returned at the
 * start lets the owner await, join or abandon that thread.
 */
#include "host/supervision.h"

#include "codec/screen_codec.h"
#include "common/log.h"
#include "host/avi_recorder.h"
#include "host/console_move.h"
#include "host/host_log.h"
#include "host/status_card.h"
#include "platform/thread_name.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>
#include <thread>

namespace loomview::host {
namespace {

using platform::SessionLockState;
using steady = std::chrono::steady_clock;

constexpr std::string_view kComponent = "capture";

// Gives the loop its host service interface on top of the client functions. It owns its client, so
// nothing outside has to outlive it.
class ClientHostService final : public SupervisionHostService {
 public:
  explicit ClientHostService(host_service::HostServiceClient client) : client_(std::move(client)) {}
  bool enabled() const override { return client_.enrolled == 1; }
  bool signin_agent_active() override { return host_service::signin_agent_active(client_); }
  capture::CapturedFrame capture_signin_frame() override { return host_service::capture_signin_frame(client_); }
  void stop_signin_agent() override { host_service::stop_signin_agent(client_); }
  SessionLockState query_session_state() override {
    const std::uint8_t state = host_service::query_host_service(client_);
    // The byte comes from the service, so it is range-checked before the cast: 5 becomes Unknown
    // instead of an enum value without a name.
    return state <= 4 ? static_cast<SessionLockState>(state) : SessionLockState::Unknown;
  }
  host_service::ConsoleMoveOutcome move_session_to_console() override {
    return host_service::move_session_to_console(client_, false);
  }
  void check_service_enrollment() override { host_service::check_service_enrollment(client_); }

 private:
  host_service::HostServiceClient client_;
};

// Error carries a chain of causes, which the log should show; other exceptions offer only what().
std::string error_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain();
  return e.what();
}

void event(log::Level level, std::string_view message, log::Fields fields) {
  fields.insert(fields.begin(), log::Field("component", kComponent));
  log::write(kSupervisionLogTarget, level, message, fields);
}

// The loop state of one session; private to the supervision thread.
class Supervision {
 public:
  // clock_ refers to the clock behind in_, so in_ must stay declared before it, and the clock must
  // outlive the loop.
  explicit Supervision(SupervisionInputs inputs) : in_(std::move(inputs)), clock_(*in_.machine.clock) {}

  void run() {
    start_recording();
    // The flag is read only between passes, so a stop takes effect after the current pass and its
    // wait.
    while (in_.shared->running()) {
      if (!pass()) break;
    }
  }

 private:
  void start_recording() {
    if (!in_.recording) return;
    // A recording that cannot start leaves recorder_ empty, and the session goes on without it.
    try {
      recorder_.emplace(start_avi_recording(*in_.recording, in_.display_width, in_.display_height, clock_));
      log::info(kSupervisionLogTarget, "Recording automatically accepted session to {}", in_.recording->path.string());
    } catch (const std::exception& e) {
      log::warn(kSupervisionLogTarget, "Screen recording could not start: {}", error_text(e));
    }
  }

  // False when the outgoing channel is closed.
  bool pass() {
    // Taken before any work, so that the wait at the end counts the time for grabbing and encoding
    // as part of the period.
    const auto started = clock_.steady_now();
    auto& service = *in_.host_service;

    if (service.signin_agent_active()) {
      bool got = false;
      capture::CapturedFrame frame;
      try {
        frame = service.capture_signin_frame();
        // The frame is streamed outside the try block, so an exception from streaming is not
        // mistaken for a failed sign-in capture. After a failed capture the pass goes on to the
        // desktop.
        got = true;
      } catch (const std::exception&) {
        service.stop_signin_agent();
        force_keyframe_ = true;
      }
      if (got) return stream(std::move(frame), true, started);
    }

    // Reading the flag clears it, so one quiet tick allows one repeat; a further one needs another
    // quiet wait.
    if (std::exchange(repeat_next_, false)) {
      if (auto sent = repeat(started)) return *sent;
    }

    capture::CapturedFrame frame;
    // Set before the grab, so that the next one is timed from the start of this one, however long
    // it takes.
    last_grab_ = started;
    try {
      // Only Error means that the desktop is unavailable. Another exception type leaves the loop
      // and ends supervision in the thread function.
      frame = in_.capturer->capture();
    } catch (const Error& e) {
      return unavailable(e.message(), started);
    }
    return stream(std::move(frame), false, started);
  }

  // The tick's packet when the source reported no change since the last picture: the same packet
  // a grab would have given, without the grab. None when the picture must be grabbed after all.
  std::optional<bool> repeat(steady::time_point started) {
    {
      // A resolution change has to be noticed on quiet ticks too. Without a new picture, the
      // encoder's size stands for the current one. The lock ends before encoding and sending.
      std::lock_guard lock(in_.console_state->mutex);
      auto& state = in_.console_state->state;
      note_rdp_size(state, static_cast<std::uint32_t>(encoder_.width()), static_cast<std::uint32_t>(encoder_.height()));
      if (match_console_resolution(state)) force_keyframe_ = true;
    }
    // A due keyframe is left to a real grab, which the caller makes in the same pass.
    if (force_keyframe_) return std::nullopt;
    try {
      auto packet = encoder_.encode_unchanged(clock_.unix_millis(), false);
      if (!in_.outgoing.send(proto::wrap_video_packet(std::move(packet)))) return false;
    } catch (const codec::CodecError& e) {
      log::error(kSupervisionLogTarget, "Encoding error: {}", e.what());
      return std::nullopt;
    }
    pace(started, true);
    return true;
  }

  bool stream(capture::CapturedFrame picture, bool from_signin, steady::time_point started) {
    // Set before the input gate opens below, so that input let in by this picture is scaled to its
    // size and not to that of an earlier one.
    in_.shared->set_geometry(CaptureGeometry{picture.width, picture.height});
    if (previous_from_signin_ && !from_signin) force_keyframe_ = true;
    // Sign-in pictures are kept out of the console state, so their size is not taken for that of
    // the remote session.
    if (!from_signin) {
      std::lock_guard lock(in_.console_state->mutex);
      auto& state = in_.console_state->state;
      note_rdp_size(state, static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height));
      if (match_console_resolution(state)) force_keyframe_ = true;
    }
    in_.shared->set_input_gate(true);
    if (was_unavailable_) {
      event(log::Level::info, "Windows desktop capture recovered", {{"state", "desktop_ready"}});
    }
    if (recorder_) {
      try {
        write_recording_frame(*recorder_, picture, from_signin);
      } catch (const std::exception& e) {
        log::warn(kSupervisionLogTarget, "Screen recording stopped: {}", error_text(e));
        // A write error ends the recording but not the session. With recorder_ empty, pace() may
        // again wait for changes.
        recorder_.reset();
      }
    }
    bool encoded = false;
    try {
      auto packet = encoder_.encode_frame(picture, force_keyframe_);
      if (!in_.outgoing.send(proto::wrap_video_packet(std::move(packet)))) return false;
      // Cleared only once the packet is sent, so a failed encoding leaves the keyframe due for the
      // next pass.
      force_keyframe_ = false;
      encoded = true;
    } catch (const codec::CodecError& e) {
      log::error(kSupervisionLogTarget, "Encoding error: {}", e.what());
    }
    // Lets go of the pixels before the wait.
    picture = {};
    was_unavailable_ = false;
    // A desktop picture clears the request, so the next lock of the session may ask for the
    // sign-in agent again.
    signin_requested_ = from_signin;
    previous_from_signin_ = from_signin;
    // Only a desktop picture that the encoder holds may be repeated without a grab.
    pace(started, !from_signin && encoded);
    return true;
  }

  // Handles a failed desktop grab in stages: move a disconnected session to the console, start the
  // sign-in agent for a locked one, else show a card. The first two return without a card or
  // pacing when they succeed, so the next pass tries at once.
  bool unavailable(const std::string& capture_error, steady::time_point started) {
    auto& service = *in_.host_service;
    const bool enabled = service.enabled();
    // Closed before the queries, the console move and the pauses below, so that no input is let
    // through while they run.
    in_.shared->set_input_gate(false);

    const SessionLockState state =
        enabled ? service.query_session_state() : in_.machine.current_session_lock_state();

    // The throttle must come last: it stamps the time when it agrees, so an earlier call would use
    // up the interval although no move is tried.
    if (state == SessionLockState::Disconnected && !service.signin_agent_active() &&
        host_action_throttle(last_console_move_, enabled, true, clock_)) {
      std::optional<host_service::ConsoleMoveOutcome> outcome;
      try {
        outcome = service.move_session_to_console();
      } catch (const std::exception& e) {
        const std::string text = error_text(e);
        in_.machine.host_log(fmt::format("Disconnected session could not be moved to the console: {}", text));
        event(log::Level::warn, "Disconnected session could not be moved to the console", {{"error", text}});
      }
      // An attempt that threw leaves the outcome empty, which equals no value, so the pass
      // continues towards a card.
      if (outcome == host_service::ConsoleMoveOutcome::Move) {
        in_.machine.host_log("Disconnected Remote Desktop session moved to the console");
        event(log::Level::info,
              "Disconnected Remote Desktop session attached to the console; it is locked again when this viewer "
              "disconnects",
              {{"state", "moved_to_console"}});
        in_.machine.sleep(kPauseAfterConsoleMove);
        {
          std::lock_guard lock(in_.console_state->mutex);
          activate_console_resolution(in_.console_state->state);
        }
        force_keyframe_ = true;
        return true;
      }
      if (outcome) {
        event(log::Level::info, "Console transfer not needed", {{"decision", console_move_outcome_name(*outcome)}});
      }
    }

    if (enabled && !service.signin_agent_active()) {
      if (service.query_session_state() == SessionLockState::Locked && !signin_requested_) {
        // Set before the attempt, so a failing enrollment is not tried again on each pass while
        // the session stays locked.
        signin_requested_ = true;
        try {
          service.check_service_enrollment();
          force_keyframe_ = true;
          return true;
        } catch (const std::exception& e) {
          log::warn(kSupervisionLogTarget, "Automatic Windows sign-in unavailable: {}", error_text(e));
        }
      }
    }

    // Logged only on the way into the outage; stream() logs the recovery and clears the flag.
    if (!was_unavailable_) {
      event(log::Level::warn, "Windows desktop capture suspended",
            {{"state", "desktop_unavailable"}, {"error", capture_error}});
    }

    capture::CapturedFrame card;
    const bool capturable = in_.machine.user_desktop_capturable();
    // Disconnected goes first. A remote session whose desktop counts as capturable although the
    // grab failed is taken for a minimized window. A local session in that condition gets the
    // "recovering" card.
    if (state == SessionLockState::Disconnected) {
      card = console_session_status_texts(enabled);
    } else if (in_.machine.is_remote_session() && capturable) {
      card = minimized_rdp_status_texts();
    } else {
      card = desktop_access_status_texts(!capturable, enabled);
    }
    try {
      auto packet = encoder_.encode_frame(card, true);
      if (!in_.outgoing.send(proto::wrap_video_packet(std::move(packet)))) return false;
    } catch (const codec::CodecError&) {
      // A card that cannot be encoded is skipped; the next pass makes a new one.
    }
    in_.machine.sleep(kCardPause);
    card = {};
    // The encoder now holds the card, so the next desktop picture must not be sent as a change to
    // it.
    force_keyframe_ = true;
    was_unavailable_ = true;
    pace(started, false);
    return true;
  }

  // Waits for the next pass. A source that reports its changes is grabbed when one comes: at once
  // when the last grab is at least a period old, else at that mark; a tick without a change
  // repeats the picture instead (repeat_next_). Every other pass waits for the tick, the rest of
  // the period from its start.
  void pace(steady::time_point started, bool desktop_picture) {
    const auto tick = started + kFramePeriod;
    // A running recording keeps to fixed ticks, because a repeated packet does not pass through
    // the recorder.
    if (!desktop_picture || recorder_ || !in_.capturer->reports_changes()) {
      const auto spent = clock_.steady_now() - started;
      // A pass that overran its period starts the next one at once; the lost time is not made up.
      if (spent < kFramePeriod) in_.machine.sleep(kFramePeriod - spent);
      return;
    }
    if (!in_.capturer->wait_for_change(tick)) {
      repeat_next_ = true;
      return;
    }
    // With a grab at 0 and period P, a change at 0.2 P waits until P, while one at 3.4 P, after
    // some repeats, is grabbed at once. Changes thus show quickly without exceeding the frame
    // rate.
    const auto mark = last_grab_.value_or(started) + kFramePeriod;
    const auto now = clock_.steady_now();
    if (now < mark) in_.machine.sleep(mark - now);
  }

  SupervisionInputs in_;
  const Clock& clock_;
  // One encoder serves the whole session, because repeats and non-key frames build on the picture
  // it holds.
  codec::ScreenEncoder encoder_{codec::kHostBlockSize, codec::kHostCompressionLevel};
  std::optional<AviRecorder> recorder_;
  // Starts true, so the first picture of the session is a keyframe.
  bool force_keyframe_ = true;
  bool was_unavailable_ = false;
  // The wait before the next pass ended at the tick without a change of the picture.
  bool repeat_next_ = false;
  // The start of the last pass that grabbed the desktop.
  std::optional<steady::time_point> last_grab_;
  bool previous_from_signin_ = false;
  bool signin_requested_ = false;
  std::optional<steady::time_point> last_console_move_;
};

}  // namespace

std::shared_ptr<SupervisionHostService> supervision_host_service(host_service::HostServiceClient client) {
  return std::make_shared<ClientHostService>(std::move(client));
}

// The probes are looked up at each call and not when the defaults are made. Since the members are
// replaceable functions, a caller can swap the sleep, the clock or the probes.
SupervisionMachine SupervisionMachine::defaults() {
  SupervisionMachine m;
  m.user_desktop_capturable = [] { return platform::process_desktop_probes().user_desktop_capturable(); };
  m.is_remote_session = [] { return platform::process_desktop_probes().is_remote_session(); };
  m.current_session_lock_state = [] { return platform::process_desktop_probes().current_session_lock_state(); };
  m.host_log = [](std::string_view message) { append_client_log(message); };
  m.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  m.clock = &system_clock();
  return m;
}

// Agrees at most once per interval. A refusal leaves last untouched, so asking often does not push
// the next move back. Elapsed time is cut to whole seconds: 9.9 s counts as 9.
bool host_action_throttle(std::optional<steady::time_point>& last, bool enabled, bool wanted, const Clock& clock) {
  const auto now = clock.steady_now();
  if (!enabled || !wanted) return false;
  if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last) < kConsoleMoveInterval) return false;
  last = now;
  return true;
}

void run_host_session_supervision(SupervisionInputs inputs) {
  Supervision supervision(std::move(inputs));
  supervision.run();
}

SupervisionHandle& SupervisionHandle::operator=(SupervisionHandle&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the process, so the old
    // one is let go first.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

SupervisionHandle::~SupervisionHandle() {
  // Not waited for: the thread holds everything it touches and stops at its next look at the flag.
  if (thread_.joinable()) thread_.detach();
}

// Returns at once for an empty or already joined handle. Awaiting the signal first keeps the
// executor free while the loop runs; a bare join would block it.
boost::asio::awaitable<void> SupervisionHandle::wait() {
  if (!thread_.joinable()) co_return;
  co_await done_.async_wait();
  // The loop has returned; only the thread's exit remains.
  thread_.join();
}

// Blocks until the loop ends but does not clear the running flag; unless the channel closes,
// someone else must do that.
void SupervisionHandle::join() {
  if (thread_.joinable()) thread_.join();
}

SupervisionHandle start_host_session_supervision(SupervisionInputs inputs) {
  // The thread and the handle each hold a copy; the one fired by the thread wakes the waiter on
  // the other.
  OneShot done;
  std::thread thread([inputs = std::move(inputs), done]() mutable {
    platform::name_current_thread(kSupervisionThreadName);
    // An exception leaving a thread function would terminate the process. Catching everything here
    // also makes sure that the signal below is fired, without which wait() would never resume.
    try {
      run_host_session_supervision(std::move(inputs));
    } catch (const std::exception& e) {
      log::debug(kSupervisionLogTarget, "Host supervision ended unexpectedly: {}", e.what());
    } catch (...) {
      log::debug(kSupervisionLogTarget, "Host supervision ended unexpectedly");
    }
    done.fire();
  });
  return SupervisionHandle(std::move(thread), std::move(done));
}

}  // namespace loomview::host
