#pragma once

// The display server's reports that the primary display's picture changed (X damage here), so
// that a capture source can tell a picture that needs a grab from one that is known to be the same.
// A grabber offers them (ScreenGrabber::damage) over its own connection to the server.

#include <chrono>

namespace loomview::platform {

class ScreenDamage {
 public:
  virtual ~ScreenDamage() = default;

  // Waits until a change of the picture is reported or the deadline (of the steady clock) passes;
  // true when a change is pending. A change stays pending until clear(). A lost connection counts
  // as a change, so that the grab that follows reports the failure.
  virtual bool wait_until(std::chrono::steady_clock::time_point deadline) = 0;

  // Takes the pending reports away; called right before a grab. Whatever is drawn from here on is
  // reported again, so a change is never lost between the reports and the grab (at worst it is
  // reported twice).
  virtual void clear() = 0;
};

}  // namespace loomview::platform
