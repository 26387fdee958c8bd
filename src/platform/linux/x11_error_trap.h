#pragma once

// Xlib reports protocol errors through one process-wide handler whose default ends the process.
// Displays registered here get their errors recorded instead, so a failed request becomes an
// ordinary failure; errors of other displays go to whatever handler was installed before.

#include <X11/Xlib.h>

#include <string>

namespace loomview::platform::x11 {

class ErrorTrap {
 public:
  // Starts recording errors of the display (which must be registered).
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  bool failed() const;
  // The server's text for the first error recorded since the trap began.
  std::string text() const;

  static void register_display(Display* display);
  static void unregister_display(Display* display);

 private:
  Display* display_;
};

// Opens the default display for a long-lived connection: its errors go to the trap, and a lost
// connection calls on_lost(context) instead of ending the process. On failure gives null and sets
// failure to "cannot open display \"<name>\"".
Display* open_trapped_display(void (*on_lost)(Display*, void*), void* context, std::string& failure);

// Closes a display unless the process has begun to exit. The X libraries' own exit handlers tear
// down state that XCloseDisplay uses, so a thread closing its display just then crashes the
// process; from that moment the connection is left for the system to close. A close under way
// when exit begins finishes first.
void close_display(Display* display);

}  // namespace loomview::platform::x11
