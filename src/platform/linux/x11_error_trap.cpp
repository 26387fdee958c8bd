#include "platform/linux/x11_error_trap.h"

#include <cstdlib>

#include <map>
#include <mutex>

namespace loomview::platform::x11 {
namespace {

// Guards the table and the chained handler; taken only inside the error handler and the trap's
// short bookkeeping, never across an Xlib call. Both are never destroyed: a detached thread (the
// clipboard's) may still close its display while the process runs its exit handlers.
std::mutex& table_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Registered display -> first error code since its trap began (0: none).
std::map<Display*, unsigned char>& table() {
  static auto* t = new std::map<Display*, unsigned char>;
  return *t;
}
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;
std::once_flag install_once;

// Set while this handler passes an error on, so that two handlers that chain to each other end.
thread_local bool passing_on = false;

int on_error(Display* display, XErrorEvent* event) {
  if (passing_on) return 0;
  XErrorHandler chained = nullptr;
  {
    std::lock_guard lock(table_mutex());
    auto it = table().find(display);
    if (it != table().end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
    chained = previous_handler;
  }
  if (chained == nullptr) return 0;
  passing_on = true;
  const int result = chained(display, event);
  passing_on = false;
  return result;
}

// Xlib's default handler for a lost connection ends the process. For our displays it returns
// instead, so that the display's own exit handler (open_trapped_display) marks it lost.
int on_io_error(Display* display) {
  XIOErrorHandler chained = nullptr;
  {
    std::lock_guard lock(table_mutex());
    if (table().count(display) != 0) return 0;
    chained = previous_io_handler;
  }
  return chained != nullptr ? chained(display) : 0;
}

}  // namespace

void ErrorTrap::register_display(Display* display) {
  std::call_once(install_once, [] {
    previous_handler = XSetErrorHandler(&on_error);
    previous_io_handler = XSetIOErrorHandler(&on_io_error);
  });
  std::lock_guard lock(table_mutex());
  table()[display] = 0;
}

void ErrorTrap::unregister_display(Display* display) {
  std::lock_guard lock(table_mutex());
  table().erase(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  std::lock_guard lock(table_mutex());
  table()[display_] = 0;
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(table_mutex());
  auto it = table().find(display_);
  if (it != table().end()) it->second = 0;
}

bool ErrorTrap::failed() const {
  std::lock_guard lock(table_mutex());
  auto it = table().find(display_);
  return it != table().end() && it->second != 0;
}

std::string ErrorTrap::text() const {
  unsigned char code = 0;
  {
    std::lock_guard lock(table_mutex());
    auto it = table().find(display_);
    if (it != table().end()) code = it->second;
  }
  if (code == 0) return "no error";
  char buffer[256] = {};
  XGetErrorText(display_, code, buffer, sizeof buffer);
  return std::string(buffer) + " (X error " + std::to_string(code) + ")";
}

namespace {

struct Closing {
  std::mutex mutex;
  bool exiting = false;
};

// Never destroyed, like the trap's table. The exit handler is registered with the first use, after
// the libraries' own, so it runs before theirs.
Closing& closing() {
  static Closing* state = [] {
    auto* made = new Closing;
    std::atexit([] {
      std::lock_guard lock(closing().mutex);
      closing().exiting = true;
    });
    return made;
  }();
  return *state;
}

}  // namespace

void close_display(Display* display) {
  Closing& state = closing();
  std::lock_guard lock(state.mutex);
  if (state.exiting) return;
  XCloseDisplay(display);
}

Display* open_trapped_display(void (*on_lost)(Display*, void*), void* context, std::string& failure) {
  closing();
  const char* name = XDisplayName(nullptr);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    failure = std::string("cannot open display \"") + (name ? name : "") + "\"";
    return nullptr;
  }
  XSetIOErrorExitHandler(display, on_lost, context);
  ErrorTrap::register_display(display);
  return display;
}

}  // namespace loomview::platform::x11
