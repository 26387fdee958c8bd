/*
 * Decides whether the user's desktop can be captured from two answers of the shared DesktopSystem:
 * the name of the input desktop the calling thread is attached to, and the lock state classified
 * from a session record. The name is asked for afresh on each check because it depends on the
 * calling thread, while the lock state is cached for all callers. A failed session read becomes
 * Unknown, which does not forbid capture by itself.
 */
#include "platform/desktop_probe.h"

namespace loomview::platform {

std::string_view to_text(SessionLockState state) {
  switch (state) {
    case SessionLockState::Unknown: return "unknown";
    case SessionLockState::Locked: return "locked";
    case SessionLockState::Unlocked: return "unlocked";
    case SessionLockState::Disconnected: return "disconnected";
    case SessionLockState::SwitchingOrUnavailable: return "switching or unavailable";
  }
  return "unknown";
}

SessionLockState classify_session(const std::optional<SessionInfo>& info) {
  if (!info) return SessionLockState::Unknown;
  // The connection state is judged before the version, so a disconnected session is reported as
  // such even on 6.1, where the flags say nothing.
  if (info->connect_state != kSessionActive) {
    return info->connect_state == kSessionDisconnected ? SessionLockState::Disconnected
                                                        : SessionLockState::SwitchingOrUnavailable;
  }
  // 10.0 passes by its major number and 6.2 by both; 6.1 and 5.9 do not.
  const bool has_lock_flags = info->major_version > 6 || (info->major_version == 6 && info->minor_version >= 2);
  if (!has_lock_flags) return SessionLockState::Unknown;
  if (info->flags == kSessionFlagLocked) return SessionLockState::Locked;
  if (info->flags == kSessionFlagUnlocked) return SessionLockState::Unlocked;
  return SessionLockState::Unknown;
}

DesktopProbes::DesktopProbes(std::shared_ptr<DesktopSystem> system, const Clock& clock)
    : system_(std::move(system)), clock_(clock) {}

namespace {
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z and leaves other bytes as they are, so the result does not depend on the
    // locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

bool DesktopProbes::input_desktop_is(std::string_view name) const {
  const auto actual = system_->attached_input_desktop_name();
  return actual && equal_ignoring_ascii_case(*actual, name);
}

bool DesktopProbes::user_desktop_capturable() {
  SessionLockState state;
  {
    std::lock_guard lock(cache_mutex_);
    const auto now = clock_.steady_now();
    // An age of exactly 250 ms already counts as stale.
    if (!cached_state_ || now - cached_at_ >= kLockStateCacheAge) {
      const auto session = system_->current_session_id();
      // Without a session number no record is asked for; Unknown is cached like any other answer
      // and lasts as long.
      cached_state_ = session ? session_lock_state(*session) : SessionLockState::Unknown;
      cached_at_ = now;
    }
    state = *cached_state_;
  }
  return input_desktop_is(kDefaultDesktopName) &&
         (state == SessionLockState::Unknown || state == SessionLockState::Unlocked);
}

SessionLockState DesktopProbes::session_lock_state(std::uint32_t session) const {
  return classify_session(system_->session_info(session));
}

SessionLockState DesktopProbes::current_session_lock_state() const {
  // Unlike the cached check, an unreadable number here still leads to a query, for session 0.
  return session_lock_state(system_->current_session_id().value_or(0));
}

bool DesktopProbes::is_remote_session() const { return system_->is_remote_session(); }

DesktopProbes& process_desktop_probes() {
  // Never destroyed: a session's supervision thread may still probe while the process exits.
  static auto* probes = new DesktopProbes(make_desktop_system());
  return *probes;
}

}  // namespace loomview::platform
