// Runs against the X server on DISPLAY (the test run provides Xvfb); skipped without one.

#include "platform/desktop_probe.h"
#include "platform/display_modes.h"
#include "platform/screen_grabber.h"
#include "tests/support/temp_dir.h"

// gtest before Xlib, whose macros (None, Bool) clash with gtest names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace loomview::platform {
namespace {

// Checks the pixel conversion on fixed bytes, then the grabber, desktop probes and display modes
// against a live X server, and last the behaviour with a display that cannot be opened. The
// fixture draws over its own connection, while the grabber under test opens another, so each
// drawing step ends in a sync before the grab that must see it. Tests on the fixture share one
// root window, and the picture test paints it before reading pixels back.
TEST(BgrxToRgbaTest, SwapsRedAndBlueSetsAlphaAndHonoursStride) {
  // Two rows of two pixels with two bytes of padding per row.
  const std::vector<std::uint8_t> src = {1, 2, 3, 0, 4, 5, 6, 9, 0xEE, 0xEE,  //
                                         7, 8, 9, 7, 10, 11, 12, 0, 0xEE, 0xEE};
  std::vector<std::uint8_t> dst(16);
  // The stride is 10 although two pixels take 8 bytes, so the second row starts at byte 10 and no
  // 0xEE may reach the output. The fourth source bytes are 0, 9, 7 and 0, and each must come out
  // as 255.
  bgrx_to_rgba(src.data(), 10, 2, 2, dst.data());
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
}

class X11Test : public ::testing::Test {
 protected:
  // One connection for the whole program: an X server that loses its last client resets, and
  // refuses connections for a moment while it does.
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may use display without
    // checking it.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    // Being static, this runs once, at the first test that has a DISPLAY. A null result is kept as
    // well, so after a failed start later tests fail at the assertion without waiting again.
    static Display* shared = [] {
      Display* d = XOpenDisplay(nullptr);
      // Forty further attempts, 50 ms apart, allow the server about two seconds.
      for (int i = 0; d == nullptr && i < 40; ++i) {  // a reset started by another test's exit
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        d = XOpenDisplay(nullptr);
      }
      return d;
    }();
    display = shared;
    ASSERT_NE(display, nullptr);
  }

  // Paints the root window: blue everywhere, a red rectangle at (10, 20) of 30 x 40.
  void draw_picture() {
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    // By default, drawing on the root is clipped by its child windows. IncludeInferiors paints
    // across them too, so a window lying there cannot hide part of the picture.
    XSetSubwindowMode(display, gc, IncludeInferiors);
    XSetForeground(display, gc, 0x0000FF);
    XFillRectangle(display, root, gc, 0, 0, 200, 100);
    XSetForeground(display, gc, 0xFF0000);
    XFillRectangle(display, root, gc, 10, 20, 30, 40);
    XFreeGC(display, gc);
    // The grabber reads over a different connection, and the server keeps no order between the
    // two. The sync makes sure the drawing is done before a grab is asked for.
    XSync(display, False);
  }

  Display* display = nullptr;
};

TEST_F(X11Test, GrabsWhatWasDrawnWithAndWithoutSharedMemory) {
  draw_picture();
  // Both capture paths must give the same pixels. The flag is only a preference: a server without
  // shared memory takes the XGetImage path in both passes.
  for (const bool shm : {true, false}) {
    auto grabber = make_screen_grabber(shm);
    const auto size = grabber->primary_display_size();
    EXPECT_EQ(size.width, DisplayWidth(display, DefaultScreen(display)));
    EXPECT_EQ(size.height, DisplayHeight(display, DefaultScreen(display)));
    const std::uint64_t w = 200;
    const std::uint64_t h = 100;
    std::vector<std::uint8_t> rgba(w * h * 4, 0);
    grabber->grab(w, h, rgba.data());
    auto pixel = [&](std::uint64_t x, std::uint64_t y) {
      // Rows are packed without padding: pixel (39, 59) starts at byte (59 * 200 + 39) * 4 =
      // 47,356.
      const std::uint8_t* p = rgba.data() + (y * w + x) * 4;
      return std::vector<std::uint8_t>{p[0], p[1], p[2], p[3]};
    };
    const std::vector<std::uint8_t> red{255, 0, 0, 255};
    const std::vector<std::uint8_t> blue{0, 0, 255, 255};
    // The rectangle covers x 10 to 39 and y 20 to 59. Its first and last pixels must be red, and
    // the neighbours one step right and one step down must be blue, which catches errors of one
    // pixel.
    EXPECT_EQ(pixel(10, 20), red) << "shm " << shm;
    EXPECT_EQ(pixel(39, 59), red);
    EXPECT_EQ(pixel(40, 59), blue);
    EXPECT_EQ(pixel(39, 60), blue);
    EXPECT_EQ(pixel(0, 0), blue);
    EXPECT_EQ(pixel(199, 99), blue);
    // A second grab reuses the image and still sees changes.
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0x00FF00);
    XFillRectangle(display, root, gc, 0, 0, 1, 1);
    XFreeGC(display, gc);
    XSync(display, False);
    grabber->grab(w, h, rgba.data());
    EXPECT_EQ(pixel(0, 0), (std::vector<std::uint8_t>{0, 255, 0, 255}));
    // Puts blue back at (0, 0), which the second pass of the loop expects there.
    draw_picture();
  }
}

TEST_F(X11Test, GrabLargerThanTheScreenFailsWithTheStepName) {
  for (const bool shm : {true, false}) {
    auto grabber = make_screen_grabber(shm);
    const auto size = grabber->primary_display_size();
    // Sixteen columns past the right edge: the server refuses to read a root window area that is
    // not wholly on the screen.
    const auto w = static_cast<std::uint64_t>(size.width) + 16;
    const auto h = static_cast<std::uint64_t>(size.height);
    std::vector<std::uint8_t> rgba(w * h * 4);
    try {
      grabber->grab(w, h, rgba.data());
      ADD_FAILURE() << "grab beyond the screen succeeded";
    } catch (const GrabError& e) {
      // The shared image itself can be created at this size, so the error comes from the grab
      // step. In the first pass this name needs a server that offers shared memory, since the
      // fallback reports XGetImage.
      EXPECT_EQ(e.operation(), shm ? "XShmGetImage" : "XGetImage");
      EXPECT_FALSE(e.system_error().empty());
    }
    // The connection survives the error.
    std::vector<std::uint8_t> small(4 * 4 * 4);
    // The new size also makes the shared-memory path replace its image, so this covers recovery
    // and resizing together.
    EXPECT_NO_THROW(grabber->grab(4, 4, small.data()));
  }
}

TEST_F(X11Test, DisplayIsTheDefaultDesktopOfAnUnlockedSession) {
  DesktopProbes probes(make_desktop_system());
  EXPECT_TRUE(probes.input_desktop_is("Default"));
  EXPECT_EQ(probes.current_session_lock_state(), SessionLockState::Unlocked);
  EXPECT_TRUE(probes.user_desktop_capturable());
  EXPECT_FALSE(probes.is_remote_session());
}

TEST_F(X11Test, CurrentModeIsTheScreenSize) {
  ConsoleDisplayModes modes(make_display_mode_system());
  const auto listed = modes.enumerate_display_modes();
  ASSERT_TRUE(listed.current_valid);
  EXPECT_EQ(listed.current_width, static_cast<std::uint32_t>(DisplayWidth(display, DefaultScreen(display))));
  EXPECT_EQ(listed.current_height, static_cast<std::uint32_t>(DisplayHeight(display, DefaultScreen(display))));
  EXPECT_FALSE(listed.modes.empty());
  // Asking for the current mode changes nothing.
  EXPECT_EQ(modes.set_console_display_mode(listed.current_width, listed.current_height).kind,
            DisplayModeChange::Kind::AlreadyActive);
  EXPECT_TRUE(modes.restore_display_mode());
}

// Needs no fixture, since it has to work with no X server running.
TEST(X11AbsentTest, NoDisplayMeansNoDesktopAndNoPicture) {
  {
    loomview::testing::ScopedEnv env("DISPLAY", ":9999");
    DesktopProbes probes(make_desktop_system());
    EXPECT_FALSE(probes.user_desktop_capturable());
    EXPECT_EQ(probes.current_session_lock_state(), SessionLockState::Unknown);
    // Creating the grabber already tries to open the display, and that failure must not throw. The
    // size query and the grab each try again: the first reports it as a zero size, the second as
    // an exception.
    auto grabber = make_screen_grabber();
    EXPECT_EQ(grabber->primary_display_size().width, 0);
    std::vector<std::uint8_t> px(4);
    try {
      grabber->grab(1, 1, px.data());
      ADD_FAILURE() << "grab without a display succeeded";
    } catch (const GrabError& e) {
      EXPECT_EQ(e.operation(), "XOpenDisplay");
    }
  }
}

}  // namespace
}  // namespace loomview::platform
