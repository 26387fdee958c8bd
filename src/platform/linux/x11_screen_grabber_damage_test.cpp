// Runs against the X server on DISPLAY (the test run provides Xvfb); skipped without one.

#include "platform/screen_grabber.h"

#include <vector>

// gtest before Xlib, whose macros (None, Bool) clash with gtest names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace loomview::platform {
namespace {

using namespace std::chrono_literals;

// Draws into a window of its own over another connection, as an application does.
class Painter {
 public:
  Painter() {
    display_ = XOpenDisplay(nullptr);
    for (int i = 0; display_ == nullptr && i < 40; ++i) {  // a reset started by another test's exit
      std::this_thread::sleep_for(50ms);
      display_ = XOpenDisplay(nullptr);
    }
    if (display_ == nullptr) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 5, 5, 40, 30, 0, 0, 0);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~Painter() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void paint(unsigned long colour) {
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, colour);
    XFillRectangle(display_, window_, gc, 0, 0, 40, 30);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST(X11ScreenDamage, DrawingInAWindowIsReportedUntilClearedAndAgainAfterIt) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  Painter painter;
  ASSERT_TRUE(painter.ok());
  auto grabber = make_screen_grabber();
  ScreenDamage* damage = grabber->damage();
  ASSERT_NE(damage, nullptr);
  // What was on the screen before the reports began is the first grab's.
  EXPECT_TRUE(damage->wait_until(std::chrono::steady_clock::now()));
  damage->clear();

  painter.paint(0xFF0000);
  EXPECT_TRUE(damage->wait_until(std::chrono::steady_clock::now() + 20s));
  // Still pending: only a clear takes it away.
  EXPECT_TRUE(damage->wait_until(std::chrono::steady_clock::now()));
  damage->clear();

  // Drawing after the clear is reported although nothing was asked in between, and a grab on the
  // same connection after a clear sees what was drawn before it.
  painter.paint(0x00FF00);
  EXPECT_TRUE(damage->wait_until(std::chrono::steady_clock::now() + 20s));
  damage->clear();
  std::vector<std::uint8_t> rgba(50 * 40 * 4);
  grabber->grab(50, 40, rgba.data());
  const std::uint8_t* inside = rgba.data() + (10 * 50 + 10) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>{inside[0], inside[1], inside[2]}), (std::vector<std::uint8_t>{0, 255, 0}));
}

}  // namespace
}  // namespace loomview::platform
