#pragma once

// A private X server with a window manager (openbox) and, on request, a notification area
// (trayer's XEmbed tray), each started only once the one before accepts work. Everything ends with
// the object, or with the test process.

#include "tests/support/private_x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace loomview::testing {

// Polls until the condition holds or the time is up.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class PrivateDesktop {
 public:
  PrivateDesktop() = default;
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;
  ~PrivateDesktop() {
    stop_tray();
    end(window_manager_);
    if (probe_ != nullptr) XCloseDisplay(probe_);
    server_.stop();
  }

  // Starts the server and the window manager; false when either does not come up.
  bool start(const std::string& screen = "1280x800x24") {
    auto name = server_.start(screen);
    if (!name) return false;
    display_ = *name;
    probe_ = XOpenDisplay(display_.c_str());
    if (probe_ == nullptr) return false;
    window_manager_ = spawn({"openbox", "--sm-disable"});
    return wait_until([&] { return has_window_manager(); });
  }

  const std::string& display() const { return display_; }

  // A notification area at the top right; true once it owns the tray selection.
  bool start_tray() {
    tray_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                   "--SetDockType", "true", "--transparent", "false", "--tint", "0x404040"});
    return wait_until([&] { return has_tray(); });
  }
  void stop_tray() {
    end(tray_);
    if (probe_ != nullptr) wait_until([&] { return !has_tray(); });
  }

  bool has_tray() {
    const Atom selection = XInternAtom(probe_, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(probe_, selection) != None;
  }

  struct FoundWindow {
    unsigned long id = 0;  // 0: none
    bool viewable = false;
  };
  // The client window with this title (and, with pid > 0, of that process), looked up afresh.
  // Windows that go away during the walk are skipped (xdotool would end on them instead).
  FoundWindow find_window(const std::string& title, long pid = 0) {
    XSync(probe_, False);
    auto* old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    FoundWindow found;
    walk(DefaultRootWindow(probe_), title, pid, found, 0);
    XSync(probe_, False);
    XSetErrorHandler(old);
    return found;
  }

  // Runs a program on this display to its end; its exit status, or -1.
  int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Its standard output, for xdotool searches.
  std::string output_of(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = spawn(argv, fds[1]);
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return out;
  }

 private:
  bool has_window_manager() {
    const Atom check = XInternAtom(probe_, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(probe_, DefaultRootWindow(probe_), check, 0, 1, False, AnyPropertyType, &type,
                                          &format, &count, &after, &data) == Success &&
                       count == 1;
    if (data != nullptr) XFree(data);
    return found;
  }

  // Everything the child needs is made before the fork: the test process has threads.
  void walk(Window window, const std::string& title, long pid, FoundWindow& found, int depth) {
    if (found.id != 0 || depth > 4) return;
    char* name = nullptr;
    if (XFetchName(probe_, window, &name) != 0 && name != nullptr) {
      const bool same = title == name;
      XFree(name);
      if (same && (pid <= 0 || window_pid(window) == pid)) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(probe_, window, &attributes) != 0) {
          found.id = window;
          found.viewable = attributes.map_state == IsViewable;
          return;
        }
      }
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(probe_, window, &root, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) walk(children[i], title, pid, found, depth + 1);
    if (children != nullptr) XFree(children);
  }

  long window_pid(Window window) {
    const Atom atom = XInternAtom(probe_, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(probe_, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        count == 1 && format == 32) {
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
    std::vector<std::string> env_text = {"DISPLAY=" + display_};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("DISPLAY=")) continue;
      env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      if (out_fd >= 0) dup2(out_fd, 1);
      execvpe(args[0], args.data(), env.data());
      _exit(127);
    }
    return pid;
  }

  static void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  PrivateXServer server_;
  std::string display_;
  Display* probe_ = nullptr;
  pid_t window_manager_ = -1;
  pid_t tray_ = -1;
};

}  // namespace loomview::testing
