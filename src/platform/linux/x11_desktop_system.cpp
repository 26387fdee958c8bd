// On X11 there is one desktop per display and no lock state of its own: a reachable display is the
// default desktop of an unlocked, local session; no display is no desktop and an unknown session.

#include "platform/desktop_probe.h"
#include "platform/linux/x11_error_trap.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <mutex>

namespace loomview::platform {
namespace {

class X11DesktopSystem final : public DesktopSystem {
 public:
  ~X11DesktopSystem() override {
    if (display_ != nullptr) x11::close_display(display_);
  }

  std::optional<std::string> attached_input_desktop_name() override {
    if (!display_present()) return std::nullopt;
    return std::string(kDefaultDesktopName);
  }

  std::optional<std::uint32_t> current_session_id() override {
    const pid_t sid = getsid(0);
    if (sid < 0) return std::nullopt;
    return static_cast<std::uint32_t>(sid);
  }

  std::optional<SessionInfo> session_info(std::uint32_t) override {
    if (!display_present()) return std::nullopt;
    return SessionInfo{kSessionActive, kSessionFlagUnlocked, 10, 0};
  }

  bool is_remote_session() override { return false; }

 private:
  // One connection kept open, so that the many checks per second cost no round trip.
  bool display_present() {
    std::lock_guard lock(mutex_);
    if (display_ != nullptr && !lost_) return true;
    if (display_ != nullptr) {
      x11::close_display(display_);
      display_ = nullptr;
    }
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    lost_ = false;
    XSetIOErrorExitHandler(display_, [](Display*, void* self) { static_cast<X11DesktopSystem*>(self)->lost_ = true; },
                           this);
    return true;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool lost_ = false;
};

}  // namespace

std::shared_ptr<DesktopSystem> make_desktop_system() { return std::make_shared<X11DesktopSystem>(); }

}  // namespace loomview::platform
