#pragma once

// Capture sources: the operating system's primary display, or a moving synthetic test picture.

#include "capture/capture_error.h"
#include "capture/captured_frame.h"
#include "common/clock.h"
#include "platform/desktop_probe.h"
#include "platform/screen_damage.h"
#include "platform/screen_grabber.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace loomview::capture {

struct DisplayInfo {
  std::string name;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  double scale = 1.0;
  bool is_synthetic = false;
};

// One source per connection, used by one thread at a time.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // A fresh picture; throws CaptureError.
  virtual CapturedFrame capture() = 0;
  virtual DisplayInfo display_info() const = 0;

  // A source that hears of every change of its picture needs a grab only after one; the others
  // are grabbed every time.
  virtual bool reports_changes() const { return false; }
  // Waits until a change since the last capture is reported or the deadline (steady clock)
  // passes; true when there is one. A source without reports always has one.
  virtual bool wait_for_change(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return true;
  }
};

// Larger displays are refused: the buffer of one frame stays at or below 256 MiB.
inline constexpr std::uint64_t kMaxCapturePixels = 0x4000000;

// The primary display of the operating system (X11 here). The name is the one the protocol's
// peers and logs know it by.
class WindowsCapturer final : public ScreenCapturer {
 public:
  // Over the machine's display, its damage reports and the process-wide desktop probes.
  WindowsCapturer();
  // With the grabber's damage reports unless others are given; without any, every capture is a
  // change.
  WindowsCapturer(std::unique_ptr<platform::ScreenGrabber> grabber, platform::DesktopProbes& probes,
                  const Clock& clock = system_clock(), std::unique_ptr<platform::ScreenDamage> damage = nullptr);

  // Fails with DesktopUnavailable when the user's desktop is not capturable before or after the
  // grab, PlatformError for a missing or oversized display, WindowsNative for a failed grab step.
  CapturedFrame capture() override;
  // "Primary Display (Windows)" with the size of the last successful capture (at first: the size
  // read at creation).
  DisplayInfo display_info() const override;
  bool reports_changes() const override { return damage_ != nullptr; }
  bool wait_for_change(std::chrono::steady_clock::time_point deadline) override;

 private:
  std::unique_ptr<platform::ScreenGrabber> grabber_;
  std::unique_ptr<platform::ScreenDamage> owned_damage_;
  platform::ScreenDamage* damage_ = nullptr;
  platform::DesktopProbes& probes_;
  const Clock& clock_;
  std::uint64_t width_ = 1;
  std::uint64_t height_ = 1;
};

// What the synthetic source draws. MovingBar: a gradient (red rising to the right, green
// downwards, blue 120) with an orange bar 40 columns wide that moves 4 pixels right per frame.
// FullChange: noise in which every pixel differs from the one before it, for measuring the worst
// case of the whole pipeline (the host picks it with LOOMVIEW_SYNTHETIC_FULL_CHANGE=1).
enum class SyntheticPattern { MovingBar, FullChange };

inline constexpr const char* kSyntheticFullChangeVariable = "LOOMVIEW_SYNTHETIC_FULL_CHANGE";

// FullChange when LOOMVIEW_SYNTHETIC_FULL_CHANGE is "1", else MovingBar.
SyntheticPattern synthetic_pattern_from_environment();

// The synthetic test picture. Never fails.
class SyntheticCapturer final : public ScreenCapturer {
 public:
  // Throws loomview::Error when width or height is 0.
  SyntheticCapturer(std::uint64_t width, std::uint64_t height, const Clock& clock = system_clock(),
                    SyntheticPattern pattern = synthetic_pattern_from_environment());

  CapturedFrame capture() override;
  // "Synthetic Display" with its size.
  DisplayInfo display_info() const override;

 private:
  std::uint64_t width_;
  std::uint64_t height_;
  std::uint64_t frame_counter_ = 0;
  const Clock& clock_;
  SyntheticPattern pattern_;
  std::uint64_t noise_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace loomview::capture
