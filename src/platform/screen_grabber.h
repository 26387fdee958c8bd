#pragma once

// Copies the primary display into an RGBA buffer. The capture source above this layer decides when
// to grab and what the failures mean; this layer only talks to the display server.

#include "platform/screen_damage.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace loomview::platform {

struct DisplaySize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// A failed step of a grab: the step's fixed name and the system's description of what went wrong.
class GrabError : public std::runtime_error {
 public:
  GrabError(std::string operation, std::string system_error)
      : std::runtime_error(operation + ": " + system_error),
        operation_(std::move(operation)),
        system_error_(std::move(system_error)) {}
  const std::string& operation() const noexcept { return operation_; }
  const std::string& system_error() const noexcept { return system_error_; }

 private:
  std::string operation_;
  std::string system_error_;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // Size of the primary display in pixels; 0 (or below) in either field when there is none.
  virtual DisplaySize primary_display_size() = 0;

  // Copies width x height pixels from the top left of the primary display into out (width * height
  // * 4 bytes, rows top to bottom, red, green, blue, alpha 255). Throws GrabError.
  virtual void grab(std::uint64_t width, std::uint64_t height, std::uint8_t* out) = 0;

  // The server's reports of changes of what this grabber grabs, valid as long as the grabber; none
  // where the server reports none. Used by the thread that grabs.
  virtual ScreenDamage* damage() { return nullptr; }
};

// The grabber of the machine's display server (X11 on DISPLAY). prefer_shm false skips the
// shared-memory path even where the server offers it.
std::unique_ptr<ScreenGrabber> make_screen_grabber(bool prefer_shm = true);

// Converts rows of 4-byte pixels in the order blue, green, red, unused into red, green, blue,
// alpha 255. src_stride is the distance between source rows in bytes; dst has no row gap.
void bgrx_to_rgba(const std::uint8_t* src, std::uint64_t src_stride, std::uint64_t width, std::uint64_t height,
                  std::uint8_t* dst);

}  // namespace loomview::platform
