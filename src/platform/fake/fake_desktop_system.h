#pragma once

// A scriptable desktop for tests; counts the session queries.

#include "platform/desktop_probe.h"

#include <atomic>
#include <mutex>

namespace loomview::platform {

class FakeDesktopSystem final : public DesktopSystem {
 public:
  // The attached input desktop's name; nothing: no desktop, or the thread is attached elsewhere.
  void set_input_desktop(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    desktop_ = std::move(name);
  }
  void set_session_id(std::optional<std::uint32_t> id) {
    std::lock_guard lock(mutex_);
    session_id_ = id;
  }
  void set_session_info(std::optional<SessionInfo> info) {
    std::lock_guard lock(mutex_);
    info_ = info;
  }
  // Shorthand: an active session on a current system with this lock flag.
  void set_locked(bool locked) {
    set_session_info(SessionInfo{kSessionActive, locked ? kSessionFlagLocked : kSessionFlagUnlocked, 10, 0});
  }
  void set_remote(bool remote) { remote_ = remote; }
  int session_queries() const { return queries_; }
  std::optional<std::uint32_t> last_queried_session() const {
    std::lock_guard lock(mutex_);
    return last_session_;
  }

  std::optional<std::string> attached_input_desktop_name() override {
    std::lock_guard lock(mutex_);
    return desktop_;
  }
  std::optional<std::uint32_t> current_session_id() override {
    std::lock_guard lock(mutex_);
    return session_id_;
  }
  std::optional<SessionInfo> session_info(std::uint32_t session) override {
    std::lock_guard lock(mutex_);
    ++queries_;
    last_session_ = session;
    return info_;
  }
  bool is_remote_session() override { return remote_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> desktop_ = std::string("Default");
  std::optional<std::uint32_t> session_id_ = 1;
  std::optional<SessionInfo> info_ = SessionInfo{kSessionActive, kSessionFlagUnlocked, 10, 0};
  std::optional<std::uint32_t> last_session_;
  std::atomic<int> queries_{0};
  std::atomic<bool> remote_{false};
};

}  // namespace loomview::platform
