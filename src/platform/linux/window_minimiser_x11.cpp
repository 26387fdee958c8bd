/*
 * Lists the top-level windows of the X display and asks for single ones to be minimised. Both
 * operations share one connection, opened on first use under a mutex and kept until destruction. A
 * listing first turns each window into a plain record built from its attributes and properties,
 * then passes the records to the visitor. The windows belong to other clients and can vanish
 * between two requests, so requests about them run inside error traps.
 */
#include "platform/window_minimiser.h"

#include "platform/linux/x11_error_trap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace loomview::platform {

namespace {

class X11DesktopWindows final : public DesktopWindows {
 public:
  ~X11DesktopWindows() override {
    if (display_ != nullptr) {
      x11::ErrorTrap::unregister_display(display_);
      XCloseDisplay(display_);
    }
  }

  std::optional<std::string> enumerate_top_level_windows(
      const std::function<void(const TopLevelWindow&)>& visit) override {
    std::vector<TopLevelWindow> windows;
    {
      std::lock_guard lock(mutex_);
      if (!open()) return "cannot open the X display";
      const Window root = DefaultRootWindow(display_);
      bool managed = true;
      std::vector<Window> list = atom_list<Window>(root, atom("_NET_CLIENT_LIST"), XA_WINDOW, &managed);
      if (!managed) {
        // No window manager list: the root's children are the top-level windows.
        x11::ErrorTrap trap(display_);
        Window root_out = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, root, &root_out, &parent, &children, &count)) {
          return "cannot list the windows of the X display";
        }
        list.assign(children, children + count);
        if (children != nullptr) XFree(children);
      }
      for (Window w : list) {
        if (auto info = describe(w, managed)) windows.push_back(*info);
      }
    }
    // Visited without the lock, so that the visitor may minimise.
    for (const auto& w : windows) visit(w);
    return std::nullopt;
  }

  void minimise_async(WindowId window) override {
    std::lock_guard lock(mutex_);
    if (!open()) return;
    x11::ErrorTrap trap(display_);
    // This only sends a message to the root window for a window manager to act on, so returning
    // does not mean that the window is iconic.
    XIconifyWindow(display_, static_cast<Window>(window), DefaultScreen(display_));
    XFlush(display_);
  }

 private:
  bool open() {
    if (display_ != nullptr) return true;
    display_ = XOpenDisplay(nullptr);
    // The pointer stays null after a failure, so the next call tries again.
    if (display_ == nullptr) return false;
    x11::ErrorTrap::register_display(display_);
    return true;
  }

  // False creates an atom that does not exist yet, so a name unknown to the server gives a valid
  // atom that matches nothing.
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The items of a 32-bit list property; present reports whether the property exists.
  template <typename T>
  std::vector<T> atom_list(Window w, Atom property, Atom type, bool* present) {
    x11::ErrorTrap trap(display_);
    Atom actual_type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<T> result;
    // The length counts 32-bit units, so at most 65,536 items are read.
    const int status = XGetWindowProperty(display_, w, property, 0, 1 << 16, False, type, &actual_type, &format,
                                          &items, &after, &data);
    // A missing property still returns Success, but with type None, so the type comparison is what
    // detects it.
    const bool ok = status == Success && !trap.failed() && actual_type == type && format == 32;
    if (present != nullptr) *present = ok;
    if (ok) {
      // Xlib stores each 32-bit item in a long, which takes 8 bytes on 64-bit Linux.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < items; ++i) result.push_back(static_cast<T>(values[i]));
    }
    if (data != nullptr) XFree(data);
    return result;
  }

  std::optional<TopLevelWindow> describe(Window w, bool managed) {
    XWindowAttributes attributes{};
    {
      x11::ErrorTrap trap(display_);
      if (!XGetWindowAttributes(display_, w, &attributes) || trap.failed()) return std::nullopt;  // gone
    }
    TopLevelWindow info;
    info.id = static_cast<WindowId>(w);
    info.visible = attributes.map_state == IsViewable;

    const auto states = atom_list<Atom>(w, atom("_NET_WM_STATE"), XA_ATOM, nullptr);
    const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
    bool iconic = std::find(states.begin(), states.end(), hidden) != states.end();
    const Atom wm_state = atom("WM_STATE");
    // Either source is enough: the hidden state set by newer window managers, or the first value
    // of the older WM_STATE.
    if (const auto values = atom_list<long>(w, wm_state, wm_state, nullptr); !values.empty()) {
      iconic = iconic || values[0] == IconicState;
    }
    info.minimised = iconic;

    {
      x11::ErrorTrap trap(display_);
      Window owner = None;
      info.has_owner = XGetTransientForHint(display_, w, &owner) != 0 && !trap.failed() && owner != None;
    }

    bool minimisable = false;
    bool has_actions = false;
    const auto actions = atom_list<Atom>(w, atom("_NET_WM_ALLOWED_ACTIONS"), XA_ATOM, &has_actions);
    if (has_actions) {
      minimisable = std::find(actions.begin(), actions.end(), atom("_NET_WM_ACTION_MINIMIZE")) != actions.end();
    } else if (managed || !attributes.override_redirect) {
      // Without the window manager's word, ordinary application windows can be minimised.
      bool typed = false;
      const auto types = atom_list<Atom>(w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, &typed);
      // A window without a type counts as ordinary. Override-redirect windows, such as menus,
      // bypass the window manager and so cannot be minimised by it.
      minimisable = !attributes.override_redirect &&
                    (!typed || std::find(types.begin(), types.end(), atom("_NET_WM_WINDOW_TYPE_NORMAL")) != types.end());
    }
    info.style = minimisable ? kWindowStyleMinimizeBox : 0;
    return info;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<DesktopWindows> make_desktop_windows() { return std::make_shared<X11DesktopWindows>(); }

}  // namespace loomview::platform
