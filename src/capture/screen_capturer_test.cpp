/*
 * Tests both capture sources, the texts of CaptureError and, where an X display is present, a real
 * grab. The synthetic tests compare pixels with values worked out from the frame number. The
 * WindowsCapturer tests run over a fake grabber, a fake desktop and a fake clock: a test changes
 * the fakes between or during captures and looks at the frame, the error or the size reported
 * afterwards. Time matters there, because the lock state is cached and a lock shows only once the
 * clock has moved on.
 */
#include "capture/screen_capturer.h"
#include "platform/fake/fake_desktop_system.h"
#include "platform/fake/fake_screen_grabber.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <thread>

namespace loomview::capture {
namespace {

using platform::FakeDesktopSystem;
using platform::FakeScreenGrabber;

// The pixel at (x, y) as red, green, blue, alpha.
std::array<std::uint8_t, 4> pixel(const CapturedFrame& f, std::uint64_t x, std::uint64_t y) {
  // Rows are found through the stride and not the width, so the frame's own layout is used.
  const std::uint8_t* p = f.data.data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Columns whose top pixel has the bar's colour.
std::pair<std::uint64_t, std::uint64_t> bar_columns(const CapturedFrame& f) {
  // Without any bar the result is {width, 0}, with first above last. A bar wrapped around the edge
  // would show up as {0, width - 1}.
  std::uint64_t first = f.width;
  std::uint64_t last = 0;
  for (std::uint64_t x = 0; x < f.width; ++x) {
    // The gradient cannot be mistaken for the bar: its blue is 120, the bar's 50.
    if (pixel(f, x, 0) == std::array<std::uint8_t, 4>{255, 200, 50, 255}) {
      first = std::min(first, x);
      last = x;
    }
  }
  return {first, last};
}

// The pattern is left to its default here and in the next test, so both need an environment that
// does not select FullChange.
TEST(SyntheticCapturerTest, BarMovesFourPixelsPerFrameAndIsCutAtTheEdge) {
  FakeClock clock;
  SyntheticCapturer source(100, 50, clock);
  const auto info = source.display_info();
  EXPECT_EQ(info.name, "Synthetic Display");
  EXPECT_TRUE(info.is_synthetic);
  EXPECT_EQ(info.width, 100u);
  EXPECT_EQ(info.scale, 1.0);

  const CapturedFrame first = source.capture();
  EXPECT_EQ(first.width, 100u);
  EXPECT_EQ(first.height, 50u);
  EXPECT_EQ(first.stride, 400u);
  EXPECT_EQ(first.data.size(), 100u * 50 * 4);
  EXPECT_EQ(first.timestamp_ms, clock.unix_millis());
  // Frame 1 starts at 1 * 4 = 4 and covers 40 columns, so the last one is 43.
  EXPECT_EQ(bar_columns(first), (std::pair<std::uint64_t, std::uint64_t>{4, 43}));
  // The gradient outside the bar, with the bar in every row.
  EXPECT_EQ(pixel(first, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 120, 255}));
  // The integer divisions round down: red is 25245 / 100 = 252 and green is 12495 / 50 = 249.
  EXPECT_EQ(pixel(first, 99, 49), (std::array<std::uint8_t, 4>{99 * 255 / 100, 49 * 255 / 50, 120, 255}));
  EXPECT_EQ(pixel(first, 20, 49), (std::array<std::uint8_t, 4>{255, 200, 50, 255}));

  // Draws frames 2 to 23, so that the next two captures are the ones on either side of the restart
  // at column 0.
  for (int i = 2; i < 24; ++i) source.capture();
  EXPECT_EQ(bar_columns(source.capture()), (std::pair<std::uint64_t, std::uint64_t>{96, 99}));  // frame 24
  EXPECT_EQ(bar_columns(source.capture()), (std::pair<std::uint64_t, std::uint64_t>{0, 39}));   // frame 25
}

// The display is narrower than the bar's 40 columns, so the bar reaches the last column in every
// frame. Frame 8 starts at 32 % 30 = 2, and frame 15 at 60 % 30 = 0 fills the whole width.
TEST(SyntheticCapturerTest, NarrowDisplayNeverWraps) {
  SyntheticCapturer source(30, 2);
  for (int c = 1; c <= 20; ++c) {
    const auto f = source.capture();
    const std::uint64_t s = (static_cast<std::uint64_t>(c) * 4) % 30;
    EXPECT_EQ(bar_columns(f), (std::pair<std::uint64_t, std::uint64_t>{s, 29})) << "frame " << c;
  }
}

TEST(SyntheticCapturerTest, FullChangeChangesEveryPixelOfEveryFrame) {
  FakeClock clock;
  // An odd width: the last pixel of the picture is not part of an 8-byte step.
  SyntheticCapturer source(33, 7, clock, SyntheticPattern::FullChange);
  CapturedFrame before = source.capture();
  for (int i = 0; i < 5; ++i) {
    const CapturedFrame frame = source.capture();
    ASSERT_EQ(frame.data.size(), 33u * 7 * 4);
    for (std::size_t k = 0; k < frame.data.size(); k += 4) {
      // Compares each pixel with the same pixel one frame earlier; one unchanged pixel is enough
      // to fail.
      ASSERT_NE(std::memcmp(frame.data.data() + k, before.data.data() + k, 4), 0) << "pixel " << k / 4;
      ASSERT_EQ(frame.data[k + 3], 255);
    }
    before = frame;
  }
}

TEST(SyntheticCapturerTest, FullChangeIsChosenByTheEnvironment) {
  // nullopt stands for a variable that is not set, which must act like "0".
  const std::pair<std::optional<std::string>, SyntheticPattern> cases[] = {
      {"1", SyntheticPattern::FullChange}, {"0", SyntheticPattern::MovingBar}, {std::nullopt, SyntheticPattern::MovingBar}};
  for (const auto& [value, pattern] : cases) {
    testing::ScopedEnv env(kSyntheticFullChangeVariable, value);
    EXPECT_EQ(synthetic_pattern_from_environment(), pattern) << value.value_or("unset");
  }
}

// Both sizes are tried because capture() takes a remainder by the width and, for the gradient,
// divides by both.
TEST(SyntheticCapturerTest, EmptySizeIsRefused) {
  EXPECT_THROW(SyntheticCapturer(0, 10), Error);
  EXPECT_THROW(SyntheticCapturer(10, 0), Error);
}

// The probes are built from desktop and clock, so those two must be declared before them. The
// capturer keeps references to probes and clock, which the fixture holds for the whole test.
class WindowsCapturerTest : public ::testing::Test {
 protected:
  WindowsCapturer make() {
    auto g = std::make_unique<FakeScreenGrabber>();
    // The capturer takes ownership, and this plain pointer lets the test go on steering the fake.
    // It is null before make() and must not be used once the capturer is gone.
    grabber = g.get();
    grabber->set_size(4, 2);
    // Red and green carry the coordinates, so a swapped axis or a wrong row offset shows in the
    // pixel values.
    grabber->set_picture([](std::uint64_t x, std::uint64_t y) {
      return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
    });
    return WindowsCapturer(std::move(g), probes, clock);
  }

  std::shared_ptr<FakeDesktopSystem> desktop = std::make_shared<FakeDesktopSystem>();
  FakeClock clock;
  platform::DesktopProbes probes{desktop, clock};
  FakeScreenGrabber* grabber = nullptr;
};

TEST_F(WindowsCapturerTest, CapturesRgbaAndFollowsTheDisplaySize) {
  auto source = make();
  EXPECT_EQ(source.display_info().name, "Primary Display (Windows)");
  EXPECT_FALSE(source.display_info().is_synthetic);
  EXPECT_EQ(source.display_info().width, 4u);

  grabber->set_size(3, 5);
  EXPECT_EQ(source.display_info().width, 4u);  // not before a capture succeeded
  const auto frame = source.capture();
  EXPECT_EQ(frame.width, 3u);
  EXPECT_EQ(frame.height, 5u);
  EXPECT_EQ(frame.stride, 12u);
  EXPECT_EQ(frame.timestamp_ms, clock.unix_millis());
  // The picture function gives three channels; the frame must come back with an opaque alpha as
  // well.
  EXPECT_EQ(pixel(frame, 2, 4), (std::array<std::uint8_t, 4>{2, 4, 7, 255}));
  EXPECT_EQ(source.display_info().width, 3u);
  EXPECT_EQ(source.display_info().height, 5u);
}

TEST_F(WindowsCapturerTest, NoDisplayAtCreationGivesOneByOne) {
  auto g = std::make_unique<FakeScreenGrabber>();
  // Set before the capturer is built, because the constructor is what reads this size.
  g->set_size(0, -3);
  WindowsCapturer source(std::move(g), probes, clock);
  EXPECT_EQ(source.display_info().width, 1u);
  EXPECT_EQ(source.display_info().height, 1u);
}

TEST_F(WindowsCapturerTest, Failures) {
  auto source = make();
  // Runs one capture and checks the kind and the full text of its error.
  auto expect_error = [&](CaptureErrorKind kind, const std::string& text) {
    try {
      source.capture();
      // Needed because a capture that does not throw would otherwise pass unnoticed.
      ADD_FAILURE() << "capture succeeded, expected " << text;
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.variant(), kind);
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_TRUE(e.is(kind));
    }
  };

  grabber->set_size(0, 10);
  expect_error(CaptureErrorKind::PlatformError, "Platform capture failed: Display unavailable");
  // 8193 x 8192 is 67117056 pixels, one row or column of 8192 above the limit of 67108864.
  grabber->set_size(8193, 8192);
  expect_error(CaptureErrorKind::PlatformError, "Platform capture failed: Display exceeds capture limit");
  // Back to a valid size, or the size check would throw before the grab is reached.
  grabber->set_size(4, 2);

  // The only capture of this test that gets as far as the grab, hence the count of 1 at the end.
  grabber->set_failure(platform::GrabError("XGetImage", "BadMatch"));
  expect_error(CaptureErrorKind::WindowsNative, "Windows capture XGetImage failed: BadMatch");
  grabber->set_failure(std::nullopt);

  desktop->set_locked(true);
  clock.advance(std::chrono::milliseconds(250));  // the lock-state cache expires
  expect_error(CaptureErrorKind::DesktopUnavailable, "Windows input desktop is unavailable or protected");
  EXPECT_EQ(grabber->grabs(), 1);  // the locked desktop was not grabbed
}

TEST_F(WindowsCapturerTest, LockDuringTheGrabDropsThePictureAndKeepsTheSize) {
  auto source = make();
  grabber->set_size(6, 6);
  // The hook runs inside the grab, when the first probe has already passed, so the error can only
  // come from the second one.
  grabber->on_grab([&] {
    desktop->set_locked(true);
    clock.advance(std::chrono::milliseconds(300));  // past the lock-state cache
  });
  EXPECT_THROW(
      {
        try {
          source.capture();
        } catch (const CaptureError& e) {
          EXPECT_EQ(e.variant(), CaptureErrorKind::DesktopUnavailable);
          // Passed on so that EXPECT_THROW sees it; the inner catch is there only to check the
          // kind.
          throw;
        }
      },
      CaptureError);
  // Still the width from creation: the 6 x 6 picture was dropped before its size was stored.
  EXPECT_EQ(source.display_info().width, 4u);
}

TEST_F(WindowsCapturerTest, LargestAllowedDisplayIsCaptured) {
  auto source = make();
  // Exactly kMaxCapturePixels, which the check lets through, with a buffer of 256 MiB.
  grabber->set_size(8192, 8192);
  grabber->set_picture(nullptr);
  const auto frame = source.capture();
  EXPECT_EQ(frame.data.size(), 8192ull * 8192 * 4);
  EXPECT_EQ(pixel(frame, 8191, 8191), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

// The two forms differ: debug() names the variant and its fields, what() is a sentence.
TEST(CaptureErrorTest, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(CaptureError::windows_native("GetDC", "denied").debug(),
            "WindowsNative { operation: \"GetDC\", source: \"denied\" }");
  EXPECT_EQ(CaptureError::display_not_found(3).debug(), "DisplayNotFound(3)");
  EXPECT_STREQ(CaptureError::display_not_found(3).what(), "Display not found: 3");
  EXPECT_STREQ(CaptureError::permission_denied().what(), "Permission denied (Screen Recording permission required)");
}

// Against the X server on DISPLAY (Xvfb in the test run).
TEST(WindowsCapturerX11Test, CapturesTheRealDisplay) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  // Uses the default constructor, and with it the real grabber, probes and clock.
  WindowsCapturer source;
  CapturedFrame frame;
  // The server may be resetting after another test's last connection closed.
  for (int attempt = 0;; ++attempt) {
    try {
      frame = source.capture();
      break;
    } catch (const CaptureError& e) {
      // Gives up at the 41st failure, after 40 pauses of 50 ms, about two seconds in all.
      if (attempt == 40) FAIL() << e.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_GT(frame.width, 1u);
  EXPECT_EQ(frame.data.size(), frame.width * frame.height * 4);
  EXPECT_EQ(source.display_info().width, frame.width);
  // Starts at the first alpha byte and steps by whole pixels, so it stays on alpha while looking
  // at one pixel in 97.
  for (std::size_t i = 3; i < frame.data.size(); i += 4 * 97) ASSERT_EQ(frame.data[i], 255) << "alpha at " << i;
}

}  // namespace
}  // namespace loomview::capture
