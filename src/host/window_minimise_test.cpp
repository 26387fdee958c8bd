/*
 * Runs the minimising filter against a fake window list and checks which ids were minimised, and
 * that a listing failure reaches the caller as an error carrying the system's text.
 */
#include "host/window_minimise.h"

#include "common/error.h"
#include "platform/fake/window_minimiser_fake.h"

#include <gtest/gtest.h>

namespace loomview::host {
namespace {

using platform::kWindowStyleMinimizeBox;
using platform::TopLevelWindow;

TEST(ShowHostDesktop, MinimisesOnlyVisibleOwnerlessMinimisableWindows) {
  platform::FakeDesktopWindows windows;
  // After the id and the style come visible, minimised and has_owner; windows 2 to 5 each break
  // exactly one condition of the filter.
  windows.windows = {
      {1, kWindowStyleMinimizeBox, true, false, false},         // minimised
      {2, kWindowStyleMinimizeBox, true, false, true},          // owned
      {3, kWindowStyleMinimizeBox, false, false, false},        // hidden
      {4, kWindowStyleMinimizeBox, true, true, false},          // already minimised
      {5, 0, true, false, false},                               // no minimise box
      {6, kWindowStyleMinimizeBox | 0x00C00000, true, false, false},  // minimised
  };
  show_host_desktop(windows);
  // Compares the whole list, so an extra id fails as well.
  EXPECT_EQ(windows.minimised(), (std::vector<platform::WindowId>{1, 6}));
}

TEST(ShowHostDesktop, ListingFailureNamesTheSystemError) {
  platform::FakeDesktopWindows windows;
  windows.listing_error = "cannot open the X display";
  try {
    show_host_desktop(windows);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cannot enumerate desktop applications: cannot open the X display");
  }
  EXPECT_TRUE(windows.minimised().empty());
}

}  // namespace
}  // namespace loomview::host
