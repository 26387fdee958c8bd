#pragma once

// A scriptable screen for tests: a size, a picture drawn by a function of (x, y), a failure to
// raise, and a hook that runs inside each grab (to change the world while a picture is taken).

#include "platform/screen_grabber.h"

#include <array>
#include <functional>
#include <mutex>
#include <optional>

namespace loomview::platform {

class FakeScreenGrabber final : public ScreenGrabber {
 public:
  // Red, green, blue of the pixel at (x, y).
  using Picture = std::function<std::array<std::uint8_t, 3>(std::uint64_t x, std::uint64_t y)>;

  void set_size(std::int64_t width, std::int64_t height) {
    std::lock_guard lock(mutex_);
    size_ = {width, height};
  }
  void set_picture(Picture picture) {
    std::lock_guard lock(mutex_);
    picture_ = std::move(picture);
  }
  // Makes every following grab fail with this error (nothing: grabs succeed again).
  void set_failure(std::optional<GrabError> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  void on_grab(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  int grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }

  DisplaySize primary_display_size() override {
    std::lock_guard lock(mutex_);
    return size_;
  }

  void grab(std::uint64_t width, std::uint64_t height, std::uint8_t* out) override {
    std::function<void()> hook;
    Picture picture;
    {
      std::lock_guard lock(mutex_);
      ++grabs_;
      if (failure_) throw *failure_;
      hook = hook_;
      picture = picture_;
    }
    if (hook) hook();
    for (std::uint64_t y = 0; y < height; ++y) {
      for (std::uint64_t x = 0; x < width; ++x) {
        const auto rgb = picture ? picture(x, y) : std::array<std::uint8_t, 3>{0, 0, 0};
        std::uint8_t* p = out + (y * width + x) * 4;
        p[0] = rgb[0];
        p[1] = rgb[1];
        p[2] = rgb[2];
        p[3] = 255;
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  DisplaySize size_{64, 32};
  Picture picture_;
  std::optional<GrabError> failure_;
  std::function<void()> hook_;
  int grabs_ = 0;
};

}  // namespace loomview::platform
