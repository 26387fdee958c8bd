#include "platform/power_request.h"

#include "platform/linux/x11_error_trap.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace loomview::platform {

namespace {

// The screen saver stays suspended as long as the connection that suspended it is open, so every
// thread that requires the display keeps its own connection until it releases the request.
class X11PowerRequests final : public PowerRequests {
 public:
  ~X11PowerRequests() override {
    std::lock_guard lock(mutex_);
    for (auto& [id, display] : displays_) close(display);
  }

  std::error_code set_thread_execution_state(std::uint32_t flags) override {
    const bool display_required = (flags & kExecutionDisplayRequired) != 0;
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    auto it = displays_.find(me);
    if (!display_required) {
      if (it != displays_.end()) {
        XScreenSaverSuspend(it->second, False);
        close(it->second);
        displays_.erase(it);
      }
      return {};
    }
    if (it != displays_.end()) return {};
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return {};  // no X display: nothing to keep on
    x11::ErrorTrap::register_display(display);
    int event_base = 0;
    int error_base = 0;
    if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
      close(display);
      return {};
    }
    XScreenSaverSuspend(display, True);
    XFlush(display);
    displays_.emplace(me, display);
    return {};
  }

 private:
  static void close(Display* display) {
    XFlush(display);
    x11::ErrorTrap::unregister_display(display);
    x11::close_display(display);
  }

  std::mutex mutex_;
  std::unordered_map<std::thread::id, Display*> displays_;
};

}  // namespace

std::shared_ptr<PowerRequests> make_power_requests() {
  return std::make_shared<X11PowerRequests>();
}

}  // namespace loomview::platform
