// key_latency VIEWER_DISPLAY HOST_DISPLAY KEYS: how long a key takes to show. On the host's display
// the largest window is a terminal that echoes what it reads; on the viewer's display the largest
// window is a viewer of the host's display. Presses KEYS letters with XTest into the viewer, then
// KEYS into the terminal directly, and after each press grabs the viewer window and the terminal
// (XShm, one after the other) until each differs from its picture before the press. Between keys
// both stay unchanged for 120 ms plus a random part of 40 ms, so a key falls anywhere in a
// host's capture period. Prints one line per path:
//   path NAME keys N lost L p50_ms A p90_ms B
//   samples NAME T1 T2 ...     (in the order of the keys)
// viewer_to_viewer, viewer_to_host (the key in the viewer, the terminal's echo on the host),
// host_to_viewer, host_to_host (the terminal's own echo: the floor).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "key_latency: %s\n", text.c_str());
  std::exit(1);
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The largest viewable window among the root's children, in root coordinates.
std::optional<std::pair<Window, Rect>> largest_window(Display* d) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<std::pair<Window, Rect>> best;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable || a.c_class != InputOutput) continue;
    if (best && a.width * a.height <= best->second.width * best->second.height) continue;
    best = std::make_pair(children[i], Rect{a.x, a.y, a.width, a.height});
  }
  if (children != nullptr) XFree(children);
  return best;
}

// A region of a display's root window, grabbed through shared memory.
class ScreenArea {
 public:
  ScreenArea(Display* d, Rect r) : d_(d), r_(r) {
    const int s = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    if (image_ == nullptr) die("XShmCreateImage failed");
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * r.height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) die("shmget failed");
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (XShmAttach(d, &shm_) == 0) die("XShmAttach failed");
    XSync(d, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    bytes_ = static_cast<size_t>(image_->bytes_per_line) * r.height;
  }
  // Grabs and tells whether the picture differs from the one kept.
  bool changed() {
    grab();
    return std::memcmp(image_->data, kept_.data(), bytes_) != 0;
  }
  void keep() {
    grab();
    kept_.assign(image_->data, image_->data + bytes_);
  }

 private:
  void grab() {
    if (XShmGetImage(d_, DefaultRootWindow(d_), image_, r_.x, r_.y, AllPlanes) == 0) die("XShmGetImage failed");
  }
  Display* d_;
  Rect r_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  size_t bytes_ = 0;
  std::vector<char> kept_;
};

Display* open(const char* name) {
  Display* d = XOpenDisplay(name);
  if (d == nullptr) die(std::string("cannot open display ") + name);
  int a = 0, b = 0, c = 0, e = 0;
  if (!XTestQueryExtension(d, &a, &b, &c, &e)) die("no XTEST extension");
  if (!XShmQueryExtension(d)) die("no MIT-SHM extension");
  return d;
}

std::pair<Window, Rect> wait_for_window(Display* d, const char* what) {
  for (int i = 0; i < 400; ++i) {
    auto w = largest_window(d);
    if (w && w->second.width >= 100 && w->second.height >= 100) return *w;
    std::this_thread::sleep_for(50ms);
  }
  die(std::string("no ") + what + " window");
}

// Waits until both regions have stayed unchanged for the quiet time; false after 10 s.
bool settle(ScreenArea& a, ScreenArea& b, clock_type::duration quiet) {
  const auto give_up = clock_type::now() + 10s;
  a.keep();
  b.keep();
  auto since = clock_type::now();
  while (clock_type::now() < give_up) {
    std::this_thread::sleep_for(2ms);
    const bool ca = a.changed();
    const bool cb = b.changed();
    if (ca || cb) {
      a.keep();
      b.keep();
      since = clock_type::now();
    } else if (clock_type::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

struct Path {
  std::string name;
  std::vector<double> ms;
  int lost = 0;
};

void print(const Path& p) {
  std::vector<double> v = p.ms;
  std::sort(v.begin(), v.end());
  auto pct = [&](double q) {
    if (v.empty()) return 0.0;
    const auto i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  };
  std::printf("path %s keys %zu lost %d p50_ms %.2f p90_ms %.2f\n", p.name.c_str(), v.size() + static_cast<size_t>(p.lost),
              p.lost, pct(0.5), pct(0.9));
  std::printf("samples %s", p.name.c_str());
  for (double ms : p.ms) std::printf(" %.2f", ms);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: key_latency VIEWER_DISPLAY HOST_DISPLAY KEYS\n");
    return 2;
  }
  const int keys = std::atoi(argv[3]);
  Display* viewer = open(argv[1]);
  Display* host = open(argv[2]);

  const auto [terminal, terminal_rect] = wait_for_window(host, "terminal");
  XSetInputFocus(host, terminal, RevertToPointerRoot, CurrentTime);
  XSync(host, False);
  const auto [window, window_rect] = wait_for_window(viewer, "viewer");
  // The pointer stays off the viewer window, so that it sends no pointer input.
  const Screen* screen = DefaultScreenOfDisplay(viewer);
  XTestFakeMotionEvent(viewer, DefaultScreen(viewer), screen->width - 1, screen->height - 1, CurrentTime);
  XSetInputFocus(viewer, window, RevertToPointerRoot, CurrentTime);
  XSync(viewer, False);

  ScreenArea shown(viewer, window_rect);
  ScreenArea echoed(host, terminal_rect);
  // The viewer's first pictures, its focus and the host's first packets come and go first.
  std::this_thread::sleep_for(1s);
  if (!settle(shown, echoed, 500ms)) die("the pictures never settled");

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> jitter_us(0, 40'000);
  Path v2v{"viewer_to_viewer", {}, 0}, v2h{"viewer_to_host", {}, 0}, h2v{"host_to_viewer", {}, 0},
      h2h{"host_to_host", {}, 0};
  const KeySym letters[] = {XK_a, XK_s, XK_d, XK_f, XK_g, XK_h, XK_j, XK_k, XK_l};
  for (int round = 0; round < 2; ++round) {
    Display* target = round == 0 ? viewer : host;
    Path& to_viewer = round == 0 ? v2v : h2v;
    Path& to_host = round == 0 ? v2h : h2h;
    for (int i = 0; i < keys; ++i) {
      if (!settle(shown, echoed, 120ms)) die("the pictures never settled");
      std::this_thread::sleep_for(std::chrono::microseconds(jitter_us(random)));
      const KeyCode code = XKeysymToKeycode(target, letters[i % 9]);
      const auto t0 = clock_type::now();
      XTestFakeKeyEvent(target, code, True, CurrentTime);
      XTestFakeKeyEvent(target, code, False, CurrentTime);
      XFlush(target);
      std::optional<double> at_viewer, at_host;
      const auto give_up = t0 + 3s;
      while ((!at_viewer || !at_host) && clock_type::now() < give_up) {
        const auto ms = [&] { return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count(); };
        if (!at_host && echoed.changed()) at_host = ms();
        if (!at_viewer && shown.changed()) at_viewer = ms();
      }
      if (at_viewer) to_viewer.ms.push_back(*at_viewer); else ++to_viewer.lost;
      if (at_host) to_host.ms.push_back(*at_host); else ++to_host.lost;
    }
  }
  print(v2v);
  print(v2h);
  print(h2v);
  print(h2h);
  return 0;
}
