// The XTest sink against a real X server: a small window of our own listens for the faked keys and
// buttons, and the server reports where the pointer went. Faked input goes to the whole display, so
// the tests start an X server of their own when they can, away from other tests that share DISPLAY.

#include "tests/support/private_x_server.h"
#include "platform/input_sink.h"

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) clash with names inside gtest, so Xlib comes after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace loomview::platform {
namespace {

using loomview::testing::PrivateXServer;

class XTestSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
    if (auto name = server_.start()) {
      display_env_.emplace("DISPLAY", *name);
    }
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    const int screen = DefaultScreen(display_);
    screen_width_ = DisplayWidth(display_, screen);
    screen_height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask |
                       StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, 400, 300, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(display_, window_);
    wait_for(MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  void TearDown() override {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  // The next event of this type on our window; fails the test when none comes in a generous bound.
  XEvent wait_for(int type) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == type) return e;
      }
      pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
      poll(&pfd, 1, 100);
    }
    ADD_FAILURE() << "no X event of type " << type;
    return XEvent{};
  }

  void send(const std::vector<InputRecord>& records) {
    const InputSendResult r = sink_->send(records);
    ASSERT_EQ(r.sent, records.size()) << r.error_text;
  }

  // The absolute unit that lands on pixel p of a screen of this size.
  static std::int32_t unit(int p, int size) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(p) * 65536 + 65535) / size);
  }

  PrivateXServer server_;
  std::optional<loomview::testing::ScopedEnv> display_env_;
  Display* display_ = nullptr;
  Window window_ = 0;
  int screen_width_ = 0;
  int screen_height_ = 0;
  std::unique_ptr<InputSink> sink_ = make_input_sink();
};

TEST_F(XTestSinkTest, PointerMovesToTheScaledPositionAndClicksReachTheWindow) {
  send({InputRecord::make_mouse(unit(120, screen_width_), unit(80, screen_height_), 0,
                                kMouseEventMove | kMouseEventAbsolute | kMouseEventLeftDown)});
  Window root = 0;
  Window child = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  ASSERT_TRUE(XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask));
  EXPECT_EQ(rx, 120);
  EXPECT_EQ(ry, 80);
  XEvent press = wait_for(ButtonPress);
  EXPECT_EQ(press.xbutton.button, 1u);
  EXPECT_EQ(press.xbutton.x, 120);
  EXPECT_EQ(press.xbutton.y, 80);
  send({InputRecord::make_mouse(unit(120, screen_width_), unit(80, screen_height_), 0,
                                kMouseEventMove | kMouseEventAbsolute | kMouseEventLeftUp)});
  EXPECT_EQ(wait_for(ButtonRelease).xbutton.button, 1u);

  send({InputRecord::make_mouse(0, 0, 0, kMouseEventRightDown), InputRecord::make_mouse(0, 0, 0, kMouseEventRightUp)});
  EXPECT_EQ(wait_for(ButtonPress).xbutton.button, 3u);

  // The far end of the range is the last pixel.
  send({InputRecord::make_mouse(65535, 65535, 0, kMouseEventMove | kMouseEventAbsolute)});
  ASSERT_TRUE(XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask));
  EXPECT_EQ(rx, screen_width_ - 1);
  EXPECT_EQ(ry, screen_height_ - 1);
}

TEST_F(XTestSinkTest, WheelClicksPerNotchWithRemaindersCarried) {
  send({InputRecord::make_mouse(unit(50, screen_width_), unit(50, screen_height_), 0,
                                kMouseEventMove | kMouseEventAbsolute)});
  send({InputRecord::make_mouse(0, 0, 60, kMouseEventWheel)});  // half a notch: nothing yet
  send({InputRecord::make_mouse(0, 0, 60, kMouseEventWheel)});  // the second half: one click up
  EXPECT_EQ(wait_for(ButtonPress).xbutton.button, 4u);
  send({InputRecord::make_mouse(0, 0, -120, kMouseEventWheel)});
  EXPECT_EQ(wait_for(ButtonPress).xbutton.button, 5u);
  send({InputRecord::make_mouse(0, 0, 120, kMouseEventHWheel)});
  EXPECT_EQ(wait_for(ButtonPress).xbutton.button, 7u);
}

TEST_F(XTestSinkTest, ScanCodesAndVirtualKeysReachTheFocusedWindow) {
  struct Case {
    InputRecord press;
    KeySym keysym;
  };
  const Case cases[] = {
      {InputRecord::make_keyboard(0, 0x1E, kKeyEventScanCode), XK_a},
      {InputRecord::make_keyboard(0, 0x48, kKeyEventScanCode | kKeyEventExtendedKey), XK_Up},
      {InputRecord::make_keyboard(0, 0x1C, kKeyEventScanCode | kKeyEventExtendedKey), XK_KP_Enter},
      {InputRecord::make_keyboard(0x42, 0, 0), XK_b},
      {InputRecord::make_keyboard(0x0D, 0, 0), XK_Return},
  };
  for (const Case& c : cases) {
    InputRecord release = c.press;
    release.keyboard.flags |= kKeyEventKeyUp;
    send({c.press, release});
    XEvent press = wait_for(KeyPress);
    EXPECT_EQ(XLookupKeysym(&press.xkey, 0), c.keysym) << XKeysymToString(c.keysym);
    EXPECT_EQ(wait_for(KeyRelease).xkey.keycode, press.xkey.keycode);
  }
}

TEST_F(XTestSinkTest, UnknownKeysAreRefused) {
  const InputSendResult r = sink_->send(std::vector<InputRecord>{
      InputRecord::make_keyboard(0, 0x7F, kKeyEventScanCode | kKeyEventExtendedKey),
  });
  EXPECT_EQ(r.sent, 0u);
  EXPECT_FALSE(r.error_text.empty());
}

}  // namespace
}  // namespace loomview::platform
