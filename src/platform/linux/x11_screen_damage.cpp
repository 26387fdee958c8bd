// Damage reports on X11: one damage object on the root window, which the server reports for
// drawing into any window of the screen (each report is one empty-to-changed step, not one per
// drawing request). A connection of its own, so that the grabber's requests and these reports
// never wait on each other.

#include "common/log.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/screen_damage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace loomview::platform {
namespace {

constexpr std::string_view kLogTarget = "loomview_platform::screen";

class X11ScreenDamage final : public ScreenDamage {
 public:
  static std::unique_ptr<X11ScreenDamage> open() {
    auto self = std::unique_ptr<X11ScreenDamage>(new X11ScreenDamage);
    std::string failure;
    self->display_ = x11::open_trapped_display(&X11ScreenDamage::on_connection_lost, self.get(), failure);
    if (self->display_ == nullptr) return nullptr;
    int error_base = 0;
    if (!XDamageQueryExtension(self->display_, &self->event_base_, &error_base)) {
      log::info(kLogTarget, "the display reports no damage; every tick is grabbed");
      return nullptr;
    }
    x11::ErrorTrap trap(self->display_);
    self->damage_ = XDamageCreate(self->display_, DefaultRootWindow(self->display_), XDamageReportNonEmpty);
    XSync(self->display_, False);
    if (trap.failed() || self->lost_) {
      self->damage_ = 0;
      return nullptr;
    }
    // Whatever was on the screen before is the first grab's business.
    self->pending_ = true;
    return self;
  }

  ~X11ScreenDamage() override {
    if (display_ == nullptr) return;
    if (!lost_) {
      if (damage_ != 0) {
        x11::ErrorTrap trap(display_);
        XDamageDestroy(display_, damage_);
        XSync(display_, False);
      }
    }
    x11::ErrorTrap::unregister_display(display_);
    // A connection that broke is left alone: Xlib cannot close it without waiting forever.
    if (!lost_) XCloseDisplay(display_);
  }
  X11ScreenDamage(const X11ScreenDamage&) = delete;
  X11ScreenDamage& operator=(const X11ScreenDamage&) = delete;

  bool wait_until(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      take_events();
      if (pending_ || lost_) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      if (ppoll(&p, 1, &timeout, nullptr) < 0 && errno != EINTR) return true;
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // XPending below sees the end and marks the connection lost.
        take_events();
        return true;
      }
    }
  }

  void clear() override {
    if (lost_) return;
    // Reports already here are of drawing before the subtraction; the ones that come during or
    // after the round trip stay for the next wait.
    take_events();
    pending_ = false;
    x11::ErrorTrap trap(display_);
    XDamageSubtract(display_, damage_, None, None);
    // The subtraction is done before the grab's request, which goes over another connection.
    XSync(display_, False);
  }

 private:
  X11ScreenDamage() = default;

  static void on_connection_lost(Display*, void* self) { static_cast<X11ScreenDamage*>(self)->lost_ = true; }

  void take_events() {
    if (lost_) return;
    x11::ErrorTrap trap(display_);
    while (!lost_ && XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == event_base_ + XDamageNotify) pending_ = true;
    }
  }

  Display* display_ = nullptr;
  Damage damage_ = 0;
  int event_base_ = 0;
  bool pending_ = false;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<ScreenDamage> make_screen_damage() { return X11ScreenDamage::open(); }

}  // namespace loomview::platform
