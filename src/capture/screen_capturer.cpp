/*
 * Produces RGBA frames from one of two sources behind the ScreenCapturer interface.
 * WindowsCapturer checks that the desktop may be captured, reads the display size, lets the
 * grabber fill a new frame and checks the desktop again; only then does it store the size that
 * display_info() reports. Damage reports, where there are some, are cleared just before the grab
 * and awaited between captures. SyntheticCapturer computes its pictures from a frame counter and,
 * for noise, a generator state, both of which carry over from one capture to the next.
 */
#include "capture/screen_capturer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace loomview::capture {

WindowsCapturer::WindowsCapturer()
    : WindowsCapturer(platform::make_screen_grabber(), platform::process_desktop_probes()) {}

// The grabber must not be null, as the body uses it at once. Probes and clock are kept as
// references and must outlive this object.
WindowsCapturer::WindowsCapturer(std::unique_ptr<platform::ScreenGrabber> grabber, platform::DesktopProbes& probes,
                                 const Clock& clock, std::unique_ptr<platform::ScreenDamage> damage)
    : grabber_(std::move(grabber)), owned_damage_(std::move(damage)), probes_(probes), clock_(clock) {
  // The body has to use grabber_, because the parameter was moved from. Damage reports passed in
  // take precedence over the grabber's own.
  damage_ = owned_damage_ ? owned_damage_.get() : grabber_->damage();
  const auto size = grabber_->primary_display_size();
  // A missing display may give zero or negative sizes; 0 x -3 becomes 1 x 1, so the conversion to
  // unsigned cannot wrap.
  width_ = static_cast<std::uint64_t>(std::max<std::int64_t>(size.width, 1));
  height_ = static_cast<std::uint64_t>(std::max<std::int64_t>(size.height, 1));
}

CapturedFrame WindowsCapturer::capture() {
  if (!probes_.user_desktop_capturable()) throw CaptureError::desktop_unavailable();
  // Read anew for each capture, so a changed resolution takes effect with the next frame.
  const auto size = grabber_->primary_display_size();
  if (size.width <= 0 || size.height <= 0) throw CaptureError::platform_error("Display unavailable");
  const auto w = static_cast<std::uint64_t>(size.width);
  const auto h = static_cast<std::uint64_t>(size.height);
  // Each side is checked first so that the product cannot overflow: two sides of at most 2^26 give
  // at most 2^52. 8192 x 8192 is just allowed.
  if (w > kMaxCapturePixels || h > kMaxCapturePixels || w * h > kMaxCapturePixels) {
    throw CaptureError::platform_error("Display exceeds capture limit");
  }
  CapturedFrame frame = rgba_frame(w, h);
  // What is drawn from here on is reported for the next capture, even if this grab shows it too.
  if (damage_) damage_->clear();
  try {
    // Only GrabError is translated; other exceptions pass through unchanged.
    grabber_->grab(w, h, frame.data.data());
  } catch (const platform::GrabError& e) {
    throw CaptureError::windows_native(e.operation(), e.system_error());
  }
  // The desktop may have switched (a lock, another desktop in front) while the picture was taken.
  if (!probes_.user_desktop_capturable()) throw CaptureError::desktop_unavailable();
  // Set only after the second probe, so a failed capture leaves the reported size alone.
  width_ = w;
  height_ = h;
  frame.timestamp_ms = clock_.unix_millis();
  return frame;
}

bool WindowsCapturer::wait_for_change(std::chrono::steady_clock::time_point deadline) {
  return damage_ == nullptr || damage_->wait_until(deadline);
}

DisplayInfo WindowsCapturer::display_info() const {
  return DisplayInfo{"Primary Display (Windows)", width_, height_, 1.0, false};
}

SyntheticPattern synthetic_pattern_from_environment() {
  const char* value = std::getenv(kSyntheticFullChangeVariable);
  // Only the exact text "1" selects noise. The null test must come first, since a string_view
  // cannot be built from a null pointer.
  return value != nullptr && std::string_view(value) == "1" ? SyntheticPattern::FullChange
                                                             : SyntheticPattern::MovingBar;
}

SyntheticCapturer::SyntheticCapturer(std::uint64_t width, std::uint64_t height, const Clock& clock,
                                     SyntheticPattern pattern)
    : width_(width), height_(height), clock_(clock), pattern_(pattern) {
  if (width == 0 || height == 0) throw Error("Synthetic display size must be at least 1x1");
  if (width > kMaxCapturePixels || height > kMaxCapturePixels || width * height > kMaxCapturePixels) {
    throw Error("Synthetic display exceeds capture limit");
  }
}

CapturedFrame SyntheticCapturer::capture() {
  // Counted before use, so the first frame is number 1.
  const std::uint64_t c = ++frame_counter_;
  if (pattern_ == SyntheticPattern::FullChange) {
    CapturedFrame frame = rgba_frame(width_, height_);
    // xorshift noise, opaque; the low bit of red follows the frame counter, so that no pixel ever
    // equals the one before it.
    const std::uint64_t parity = (c & 1) * 0x0000000100000001ull;
    std::uint8_t* p = frame.data.data();
    const std::size_t n = frame.data.size();
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      // The state goes on from the previous frame instead of being seeded again. It must never be
      // 0, because these steps would then yield only zeros.
      noise_ ^= noise_ << 13;
      noise_ ^= noise_ >> 7;
      noise_ ^= noise_ << 17;
      // Little-endian pixels: byte 0 of each 4 is red, byte 3 alpha.
      const std::uint64_t v = ((noise_ & ~0x0000000100000001ull) | parity) | 0xFF000000FF000000ull;
      std::memcpy(p + k, &v, 8);
    }
    // With an odd number of pixels one is left over; it reuses the last noise value. 33 x 7 pixels
    // are 924 bytes: 115 steps of 8, then 4 bytes.
    for (; k < n; k += 4) {
      p[k] = static_cast<std::uint8_t>((c & 1) | (noise_ & 0xFE));
      p[k + 1] = static_cast<std::uint8_t>(noise_ >> 8);
      p[k + 2] = static_cast<std::uint8_t>(noise_ >> 16);
      p[k + 3] = 255;
    }
    frame.timestamp_ms = clock_.unix_millis();
    return frame;
  }
  // The bar starts again at column 0 instead of wrapping. At width 100, frame 24 covers 96 to 99
  // (e = 96 + min(4, 40)) and frame 25 covers 0 to 39.
  const std::uint64_t s = (c * 4) % width_;
  const std::uint64_t e = s + std::min<std::uint64_t>(width_ - s, 40);
  CapturedFrame frame = rgba_frame(width_, height_);
  for (std::uint64_t y = 0; y < height_; ++y) {
    std::uint8_t* row = frame.data.data() + y * width_ * 4;
    const auto green = static_cast<std::uint8_t>(y * 255 / height_);
    for (std::uint64_t x = 0; x < width_; ++x) {
      std::uint8_t* p = row + x * 4;
      if (x >= s && x < e) {
        p[0] = 255;
        p[1] = 200;
        p[2] = 50;
      } else {
        // x is below width_, so the quotient is at most 254 and fits a byte.
        p[0] = static_cast<std::uint8_t>(x * 255 / width_);
        p[1] = green;
        p[2] = 120;
      }
      p[3] = 255;
    }
  }
  frame.timestamp_ms = clock_.unix_millis();
  return frame;
}

DisplayInfo SyntheticCapturer::display_info() const {
  return DisplayInfo{"Synthetic Display", width_, height_, 1.0, true};
}

}  // namespace loomview::capture
