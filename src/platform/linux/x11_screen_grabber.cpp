// The screen grabber on X11: the root window of the default screen of DISPLAY, through a shared
// memory image where the server offers it (one copy less per frame), else XGetImage. Its damage
// reports are one damage object on the root window, which the server reports for drawing into any
// window of the screen (one report per empty-to-changed step), on the same connection: the
// subtraction before a grab reaches the server before the grab's request without a round trip.

#include "common/log.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/screen_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace loomview::platform {
namespace {

constexpr std::string_view kLogTarget = "loomview_platform::screen";

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(bool prefer_shm) : use_shm_(prefer_shm), damage_reports_(*this) {
    // Without the extension (or a display) there are no reports, for the life of the grabber.
    has_damage_ = ensure_display() && damage_ != 0;
  }
  ~X11ScreenGrabber() override { close_display(); }
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  DisplaySize primary_display_size() override {
    if (!ensure_display()) return {};
    XWindowAttributes attrs{};
    x11::ErrorTrap trap(display_);
    if (XGetWindowAttributes(display_, root_, &attrs) == 0 || trap.failed() || lost_) {
      drop_if_lost();
      return {};
    }
    return {attrs.width, attrs.height};
  }

  void grab(std::uint64_t width, std::uint64_t height, std::uint8_t* out) override {
    if (!ensure_display()) {
      throw GrabError("XOpenDisplay", open_failure_);
    }
    if (use_shm_ && grab_shm(width, height, out)) return;
    grab_plain(width, height, out);
  }

  ScreenDamage* damage() override { return has_damage_ ? &damage_reports_ : nullptr; }

 private:
  class DamageReports final : public ScreenDamage {
   public:
    explicit DamageReports(X11ScreenGrabber& grabber) : g_(grabber) {}

    bool wait_until(std::chrono::steady_clock::time_point deadline) override {
      for (;;) {
        // A connection opened again starts with a change: nothing is known of what happened.
        if (!g_.ensure_display() || g_.damage_ == 0) return true;
        g_.take_damage_events();
        if (g_.damage_pending_ || g_.lost_) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        pollfd p{ConnectionNumber(g_.display_), POLLIN, 0};
        if (ppoll(&p, 1, &timeout, nullptr) < 0 && errno != EINTR) return true;
        // An ended connection reads as readable; XPending then marks it lost.
      }
    }

    void clear() override {
      if (g_.display_ == nullptr || g_.damage_ == 0 || g_.lost_) return;
      // Reports already here are of drawing before the subtraction; the ones that come after it
      // stay for the next wait.
      g_.take_damage_events();
      g_.damage_pending_ = false;
      x11::ErrorTrap trap(g_.display_);
      XDamageSubtract(g_.display_, g_.damage_, None, None);
      // Sent now, not with the grab: drawing from here on must be reported even without one.
      XFlush(g_.display_);
    }

   private:
    X11ScreenGrabber& g_;
  };

  void open_damage() {
    damage_ = 0;
    if (!XDamageQueryExtension(display_, &damage_event_base_, &damage_error_base_)) return;
    x11::ErrorTrap trap(display_);
    const Damage damage = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    XSync(display_, False);
    if (trap.failed() || lost_) return;
    damage_ = damage;
    // Whatever was on the screen before is the first grab's business.
    damage_pending_ = true;
  }

  void take_damage_events() {
    if (lost_) return;
    x11::ErrorTrap trap(display_);
    while (!lost_ && XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == damage_event_base_ + XDamageNotify) damage_pending_ = true;
    }
  }

  bool ensure_display() {
    if (display_ != nullptr) return true;
    display_ = x11::open_trapped_display(&X11ScreenGrabber::on_connection_lost, this, open_failure_);
    if (display_ == nullptr) return false;
    lost_ = false;
    root_ = DefaultRootWindow(display_);
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    shm_offered_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
    open_damage();
    return true;
  }

  static void on_connection_lost(Display*, void* self) { static_cast<X11ScreenGrabber*>(self)->lost_ = true; }

  void drop_if_lost() {
    if (lost_) close_display();
  }

  void close_display() {
    if (display_ == nullptr) return;
    release_shm();
    if (damage_ != 0 && !lost_) {
      x11::ErrorTrap trap(display_);
      XDamageDestroy(display_, damage_);
    }
    damage_ = 0;
    x11::ErrorTrap::unregister_display(display_);
    // A connection that broke is left alone: Xlib cannot close it without waiting forever.
    if (!lost_) x11::close_display(display_);
    display_ = nullptr;
  }

  [[noreturn]] void fail(const char* operation, std::string text) {
    if (lost_) {
      close_display();
      text = "connection to the display server lost";
    }
    throw GrabError(operation, std::move(text));
  }

  // Copies an image of 32-bit pixels into RGBA; other pixel layouts are refused.
  void convert(const XImage* image, std::uint64_t width, std::uint64_t height, std::uint8_t* out,
               const char* operation) {
    if (image->bits_per_pixel != 32 || image->red_mask != 0xff0000 || image->green_mask != 0xff00 ||
        image->blue_mask != 0xff || image->byte_order != LSBFirst) {
      fail(operation, "unsupported pixel format (" + std::to_string(image->bits_per_pixel) + " bits per pixel)");
    }
    bgrx_to_rgba(reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::uint64_t>(image->bytes_per_line),
                 width, height, out);
  }

  bool grab_shm(std::uint64_t width, std::uint64_t height, std::uint8_t* out) {
    if (!shm_offered_) return false;
    if (shm_image_ == nullptr || shm_width_ != width || shm_height_ != height) {
      release_shm();
      if (!create_shm(width, height)) {
        // A remote server or one without shared memory for us: plain requests from now on.
        log::info(kLogTarget, "shared-memory capture unavailable; using XGetImage");
        use_shm_ = false;
        return false;
      }
    }
    x11::ErrorTrap trap(display_);
    const Bool ok = XShmGetImage(display_, root_, shm_image_, 0, 0, AllPlanes);
    if (ok != True || trap.failed() || lost_) {
      fail("XShmGetImage", trap.failed() ? trap.text() : std::string("request failed"));
    }
    convert(shm_image_, width, height, out, "XShmGetImage");
    return true;
  }

  bool create_shm(std::uint64_t width, std::uint64_t height) {
    const int screen = DefaultScreen(display_);
    XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen),
                                    static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, nullptr,
                                    &shm_info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image == nullptr) return false;
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
    shm_info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(image);
      return false;
    }
    void* address = shmat(shm_info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return false;
    }
    shm_info_.shmaddr = image->data = static_cast<char*>(address);
    shm_info_.readOnly = False;
    bool attached = false;
    {
      x11::ErrorTrap trap(display_);
      attached = XShmAttach(display_, &shm_info_) == True;
      XSync(display_, False);
      attached = attached && !trap.failed() && !lost_;
    }
    // Marked for removal now, so the segment goes away with the last detach even after a crash.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm_info_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      return false;
    }
    shm_image_ = image;
    shm_width_ = width;
    shm_height_ = height;
    return true;
  }

  void release_shm() {
    if (shm_image_ == nullptr) return;
    if (!lost_) {
      x11::ErrorTrap trap(display_);
      XShmDetach(display_, &shm_info_);
      XSync(display_, False);
    }
    shmdt(shm_info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  void grab_plain(std::uint64_t width, std::uint64_t height, std::uint8_t* out) {
    x11::ErrorTrap trap(display_);
    XImage* image = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr || trap.failed() || lost_) {
      if (image != nullptr) XDestroyImage(image);
      fail("XGetImage", trap.failed() ? trap.text() : std::string("request failed"));
    }
    struct Release {
      XImage* image;
      ~Release() { XDestroyImage(image); }
    } release{image};
    convert(image, width, height, out, "XGetImage");
  }

  bool use_shm_;
  Display* display_ = nullptr;
  Window root_ = 0;
  bool lost_ = false;
  bool shm_offered_ = false;
  std::string open_failure_;
  XShmSegmentInfo shm_info_{};
  XImage* shm_image_ = nullptr;
  std::uint64_t shm_width_ = 0;
  std::uint64_t shm_height_ = 0;
  Damage damage_ = 0;
  int damage_event_base_ = 0;
  int damage_error_base_ = 0;
  bool damage_pending_ = false;
  bool has_damage_ = false;
  DamageReports damage_reports_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_screen_grabber(bool prefer_shm) {
  return std::make_unique<X11ScreenGrabber>(prefer_shm);
}

}  // namespace loomview::platform
