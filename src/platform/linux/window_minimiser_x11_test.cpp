// The window listing and the power request against a real X server (no window manager): windows
// of our own show up with the traits the host's minimising looks at.

#include "platform/power_request.h"
#include "platform/window_minimiser.h"

#include <gtest/gtest.h>
// Xlib's macros clash with names inside gtest, so Xlib comes after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <map>

namespace loomview::platform {
namespace {

class X11WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (DISPLAY unset)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  Window make_window(bool map) {
    const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    if (map) XMapWindow(display_, w);
    return w;
  }

  Display* display_ = nullptr;
};

TEST_F(X11WindowsTest, ListsTopLevelWindowsWithTheirTraits) {
  const Window plain = make_window(true);
  const Window hidden = make_window(false);
  const Window dialog = make_window(false);
  XSetTransientForHint(display_, dialog, plain);
  XMapWindow(display_, dialog);
  XSync(display_, False);

  auto windows = make_desktop_windows();
  std::map<WindowId, TopLevelWindow> seen;
  const auto error = windows->enumerate_top_level_windows([&](const TopLevelWindow& w) { seen[w.id] = w; });
  ASSERT_FALSE(error.has_value()) << *error;

  ASSERT_TRUE(seen.count(plain));
  EXPECT_TRUE(seen[plain].visible);
  EXPECT_FALSE(seen[plain].minimised);
  EXPECT_FALSE(seen[plain].has_owner);
  EXPECT_NE(seen[plain].style & kWindowStyleMinimizeBox, 0u);
  ASSERT_TRUE(seen.count(hidden));
  EXPECT_FALSE(seen[hidden].visible);
  ASSERT_TRUE(seen.count(dialog));
  EXPECT_TRUE(seen[dialog].has_owner);

  windows->minimise_async(plain);  // no window manager answers; the request must not fail
  XDestroyWindow(display_, plain);
  XSync(display_, False);
  windows->minimise_async(plain);  // a window that has gone
}

TEST_F(X11WindowsTest, PowerRequestHoldsAndReleases) {
  auto power = make_power_requests();
  EXPECT_FALSE(power->set_thread_execution_state(kKeepAwakeState));
  EXPECT_FALSE(power->set_thread_execution_state(kKeepAwakeState));  // already held
  EXPECT_FALSE(power->set_thread_execution_state(kReleaseAwakeState));
}

}  // namespace
}  // namespace loomview::platform
