// damage_count WINDOW SECONDS: how many times the window on $DISPLAY was drawn in that time (X
// damage reports, each taken away at once), printed as "repaints N seconds S". Benchmarks read a
// viewer's frame rate from it without touching the viewer.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: damage_count WINDOW SECONDS\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "damage_count: cannot open the display\n");
    return 1;
  }
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(display, &event_base, &error_base)) {
    std::fprintf(stderr, "damage_count: the display has no damage extension\n");
    return 1;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const double seconds = std::stod(argv[2]);
  const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  XSync(display, False);
  long repaints = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type == event_base + XDamageNotify) {
        ++repaints;
        XDamageSubtract(display, damage, None, None);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  std::printf("repaints %ld seconds %.3f\n", repaints, seconds);
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  return 0;
}
