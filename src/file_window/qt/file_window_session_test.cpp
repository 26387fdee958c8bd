// The File Transfer window process across a real session on an X server of this test's own:
// `loomview host --synthetic --tls` as the host, and as the viewer's side either `file_peer
// --file-manager` or the real viewer (`loomview controller`) driven through its Files menu.

#include "file_window/file_window_model.h"
#include "tests/support/child_process.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/private_x_server.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_close/window_close.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// Last: its macros would rewrite the names of the headers above.
#include <X11/Xlib.h>

namespace loomview::file_window::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileWindowSession, OpensOnTheViewersUrlReportsReadyOnceAndEndsWithTheSession) {
  testing::PrivateXServer server;
  const auto display = server.start("1280x800x24");
  if (!display) GTEST_SKIP() << "Xvfb is not available";
  testing::TempDir work;
  const fs::path shared = work / "S ☀";
  const fs::path local = work / "L ❄";
  fs::create_directories(shared);
  fs::create_directories(local);
  std::ofstream(shared / "日本語 — ünï.txt") << "remote";
  std::ofstream(local / "naïve ☃.txt") << "local";

  setenv("DISPLAY", display->c_str(), 1);
  setenv("LOOMVIEW_WINDOW_SMOKE", "1", 1);
  setenv("LOOMVIEW_PASSWORD", "window-session-secret", 1);
  setenv("LOOMVIEW_TEST_WINDOW_PROGRAM", LOOMVIEW_BINARY, 1);
  testing::HostChild host(LOOMVIEW_BINARY, true, "window-session-secret",
                          {"--share-dir", shared.string(), "--receive-dir", (work / "R").string()});
  ASSERT_TRUE(host.ready()) << host.problem;
  testing::ChildProcess peer({FILE_PEER_BINARY, "--connect", host.address, "--trust-cert", host.cert,
                              "--receive-dir", local.string(), "--file-manager"},
                             true);
  ASSERT_EQ(peer.read_line(), "File Transfer window open");
  // The window writes to the standard output it shares with its viewer.
  EXPECT_EQ(peer.read_line(), "FILE_TRANSFER_DESKTOP_READY");
  peer.write_stdin("open\n");  // a second opening brings the same window to the front
  EXPECT_EQ(peer.read_line(), "File Transfer window open");
  peer.close_stdin();
  const auto r = peer.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("FILE_TRANSFER_DESKTOP_READY"), std::string::npos) << r.out;  // once only
}

// ---- The real viewer ------------------------------------------------------------------------------

// A tool's standard output (xdotool), or "" when it fails.
std::string tool_output(const std::vector<std::string>& args) {
  auto r = testing::run_tool(args);
  return r.status == 0 ? r.out : std::string();
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  (void)tool_output(all);
}

// The top-level windows whose name matches the pattern.
std::vector<Window> windows_named(const std::string& pattern) {
  std::istringstream in(tool_output({"xdotool", "search", "--name", pattern}));
  std::vector<Window> out;
  for (unsigned long id = 0; in >> id;) out.push_back(id);
  return out;
}

testing::WindowGeometry geometry_of(Window w) {
  return testing::window_geometry(std::to_string(w)).value_or(testing::WindowGeometry{});
}

void click(int x, int y) {
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}
void click_in(Window w, const file_window::Rect& r) {
  const auto g = geometry_of(w);
  click(g.x + r.x + r.width / 2, g.y + r.y + r.height / 2);
}

// Position among the root's children, bottom first; -1 when it is not one.
int stacking_index(Display* display, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return -1;
  int at = -1;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == w) at = static_cast<int>(i);
  }
  XFree(children);
  return at;
}

// The processes whose parent is this one and whose command line holds the word.
std::vector<pid_t> children_running(pid_t parent, const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find(word) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool has_part_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".loomview-")) return true;
  }
  return false;
}

// Files, then "Open file manager…", in the viewer's menu bar. The remote screen is narrow, so the
// menus sit behind the bar's extension button at its right end; the keys walk from there.
void choose_open_file_manager(Window viewer) {
  const auto g = geometry_of(viewer);
  click(g.x + g.width - 7, g.y + 9);
  xdotool({"key", "Down", "Down", "Right", "Return"});
}

TEST(FileWindowViewerPath, TheViewersMenuOpensOneWindowAndClosingDuringACopyCancelsIt) {
  testing::PrivateXServer server;
  const auto display_name = server.start("1280x800x24");
  if (!display_name) GTEST_SKIP() << "Xvfb is not available";
  setenv("DISPLAY", display_name->c_str(), 1);
  Display* display = XOpenDisplay(display_name->c_str());
  ASSERT_NE(display, nullptr);
  testing::TempDir work;
  const fs::path shared = work / "S";
  const fs::path received = work / "R ☀";
  const fs::path local = work / "L ❄";
  for (const auto& d : {shared, received, local}) fs::create_directories(d);
  // Sparse: made at once, and only what moves before the cancel is written at the host.
  std::ofstream(local / "big ünï.bin").close();
  fs::resize_file(local / "big ünï.bin", 200u << 20);

  const std::string secret = "viewer-path-secret";
  setenv("LOOMVIEW_PASSWORD", secret.c_str(), 1);
  const std::string title = "Viewer of the File Transfer path";
  setenv("LOOMVIEW_VIEWER_LABEL", title.c_str(), 1);
  std::unique_ptr<testing::HostChild> host;
  {
    // The REMOTE pane opens on the host user's home folder: its receive folder here.
    testing::ScopedEnv home("HOME", received.string());
    host = std::make_unique<testing::HostChild>(
        LOOMVIEW_BINARY, true, secret, std::vector<std::string>{"--share-dir", shared.string(), "--receive-dir", received.string()});
  }
  ASSERT_TRUE(host->ready()) << host->problem;
  testing::ChildProcess viewer({LOOMVIEW_BINARY, "--data-dir", (work / "viewer").string(), "controller", "-c",
                                host->address, "--trust-cert", host->cert, "--receive-dir", local.string()});
  Window viewer_window = 0;
  ASSERT_TRUE(eventually([&] {
    const auto found = windows_named("^" + title + "$");
    if (!found.empty()) viewer_window = found.front();
    return viewer_window != 0;
  }));

  // The first opening starts the window process.
  const std::string window_title = "^Zelvan Loomview .* File Transfer$";
  Window window = 0;
  ASSERT_TRUE(eventually([&] {
    choose_open_file_manager(viewer_window);
    return eventually([&] {
      const auto found = windows_named(window_title);
      if (!found.empty()) window = found.front();
      return window != 0;
    }, 5s);
  }));
  const auto started = children_running(viewer.pid(), "file-window");
  ASSERT_EQ(started.size(), 1u);

  // Opening it again brings the same window above the viewer; no second process starts.
  xdotool({"windowraise", std::to_string(viewer_window)});
  ASSERT_TRUE(eventually([&] { return stacking_index(display, viewer_window) > stacking_index(display, window); }));
  ASSERT_TRUE(eventually([&] {
    choose_open_file_manager(viewer_window);
    return eventually([&] { return stacking_index(display, window) > stacking_index(display, viewer_window); }, 5s);
  }));
  EXPECT_EQ(children_running(viewer.pid(), "file-window"), started);
  EXPECT_EQ(windows_named(window_title), std::vector<Window>{window});

  // Copy the LOCAL pane's file to the host: select all in its list, then "Copy to host".
  const auto g = geometry_of(window);
  const auto layout = file_window::layout_transfer_window(g.width, g.height, false);
  file_window::Rect below_rows = layout.panes[0].list;
  below_rows.y += below_rows.height - 20;
  below_rows.height = 10;
  ASSERT_TRUE(eventually([&] {
    click_in(window, below_rows);
    xdotool({"key", "ctrl+a"});
    click_in(window, layout.panes[0].buttons[5]);
    return eventually([&] { return has_part_file(received); }, 30s);
  }));
  // Hold the copy where it is: the host stops reading until the close has been answered.
  ASSERT_EQ(::kill(host->child->pid(), SIGSTOP), 0);

  // Closing asks first; Yes ends the window at once.
  ASSERT_TRUE(testing::request_window_close(*display_name, window));
  Window box = 0;
  ASSERT_TRUE(eventually([&] {
    const auto found = windows_named("^Close File Transfer$");
    if (!found.empty()) box = found.front();
    return box != 0;
  }));
  ASSERT_TRUE(eventually([&] {
    xdotool({"windowfocus", "--sync", std::to_string(box)});
    xdotool({"key", "Return"});
    return eventually([&] { return ::kill(started.front(), 0) != 0; }, 5s);
  }));
  ::kill(host->child->pid(), SIGCONT);

  // The viewer noticed the window's end and cancelled the copy: nothing of it stays at the host.
  EXPECT_TRUE(eventually([&] { return !has_part_file(received); })) << "a part file stayed at the host";
  EXPECT_FALSE(fs::exists(received / "big ünï.bin"));
  EXPECT_FALSE(has_part_file(local));
  EXPECT_TRUE(windows_named(window_title).empty());
  XCloseDisplay(display);
}

}  // namespace
}  // namespace loomview::file_window::qt
