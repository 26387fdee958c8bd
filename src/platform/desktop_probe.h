#pragma once

// Whether the user's desktop can be captured and driven right now: the input-desktop check, the
// lock state of a session with its short-lived cache, and the remote-session test.

#include "common/clock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::platform {

enum class SessionLockState : std::uint8_t {
  Unknown = 0,
  Locked = 1,
  Unlocked = 2,
  Disconnected = 3,
  SwitchingOrUnavailable = 4,
};

// "unknown", "locked", "unlocked", "disconnected", "switching or unavailable".
std::string_view to_text(SessionLockState state);

// The level-1 session record as the system reports it, with the system's version.
struct SessionInfo {
  std::int32_t connect_state = 0;  // kSessionActive, kSessionDisconnected, other states
  std::int32_t flags = 0;          // kSessionFlagLocked / kSessionFlagUnlocked, or another value
  std::uint32_t major_version = 0;
  std::uint32_t minor_version = 0;
};

inline constexpr std::int32_t kSessionActive = 0;
inline constexpr std::int32_t kSessionDisconnected = 4;
inline constexpr std::int32_t kSessionFlagLocked = 0;
inline constexpr std::int32_t kSessionFlagUnlocked = 1;

// The lock state that a session record means. Versions before 6.2 report no lock flags.
SessionLockState classify_session(const std::optional<SessionInfo>& info);

// What the operating system tells about desktops and sessions. Thread-safe.
class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;
  // The input desktop's name, when it can be opened and read and the calling thread is attached
  // to it; nothing otherwise.
  virtual std::optional<std::string> attached_input_desktop_name() = 0;
  // This process's session number; nothing when it cannot be read.
  virtual std::optional<std::uint32_t> current_session_id() = 0;
  // The session's record; nothing when it cannot be read.
  virtual std::optional<SessionInfo> session_info(std::uint32_t session) = 0;
  virtual bool is_remote_session() = 0;
};

// The machine's desktop (X11 on DISPLAY: present means the default desktop, unlocked).
std::shared_ptr<DesktopSystem> make_desktop_system();

inline constexpr std::string_view kDefaultDesktopName = "Default";
inline constexpr std::chrono::milliseconds kLockStateCacheAge{250};

class DesktopProbes {
 public:
  explicit DesktopProbes(std::shared_ptr<DesktopSystem> system, const Clock& clock = system_clock());

  // The calling thread is attached to the input desktop and it bears this name (ASCII case
  // ignored).
  bool input_desktop_is(std::string_view name) const;
  // The input desktop is "Default" and this process's session reads unknown or unlocked. The
  // session state is read at most once per 250 ms for all callers.
  bool user_desktop_capturable();
  SessionLockState session_lock_state(std::uint32_t session) const;
  // Of this process's session; session 0 when its number cannot be read.
  SessionLockState current_session_lock_state() const;
  bool is_remote_session() const;

 private:
  std::shared_ptr<DesktopSystem> system_;
  const Clock& clock_;
  // Guards the cache only; never held across a call into the system.
  std::mutex cache_mutex_;
  std::optional<SessionLockState> cached_state_;
  std::chrono::steady_clock::time_point cached_at_{};
};

// The process-wide probes over the machine's desktop, with the process-wide cache.
DesktopProbes& process_desktop_probes();

}  // namespace loomview::platform
