// The launcher as a real child process on a private X server with openbox (and trayer where a
// notification area is wanted), with a recording xdg-open first on PATH and the signaling server
// at a closed loopback port.

#include "common/file_lock.h"
#include "launcher_window/launcher_tick.h"
#include "launcher_window/qt/legacy_window.h"
#include "platform/instance_lease.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

// Last: Xlib's macros.
#include "tests/support/private_desktop.h"

namespace loomview::launcher_window::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PrivateDesktop;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;

class LegacyLauncherProcess : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path data = temp / "data";
  fs::path opens_file = temp / "opens";
  std::optional<ScopedEnv> display;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (temp / "run").string()};
  ScopedEnv signaling{"LOOMVIEW_SIGNALING_URL", "http://127.0.0.1:1"};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  std::optional<ScopedEnv> path;
  PrivateDesktop desktop;

  void SetUp() override {
    fs::create_directories(temp / "run");
    fs::permissions(temp / "run", fs::perms::owner_all);
    fs::create_directories(data);
    opener_exits_with(0);
  }

  // Each call appends its argument to `opens` and keeps a copy of the page file it was given.
  void opener_exits_with(int status) {
    const fs::path bin = temp / "bin";
    fs::create_directories(bin);
    testing::write_file(bin / "xdg-open", "#!/bin/sh\nn=$(wc -l < '" + opens_file.string() + "' 2>/dev/null || echo 0)\n" +
                                              "cp \"$1\" '" + (temp / "page").string() + "'$n\necho \"$1\" >> '" +
                                              opens_file.string() + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    path.reset();
    path.emplace("PATH", bin.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin"));
  }

  void start_desktop(bool with_tray) {
    ASSERT_TRUE(desktop.start()) << "no private X server with openbox";
    if (with_tray) ASSERT_TRUE(desktop.start_tray()) << "trayer did not take the notification area";
    display.emplace("DISPLAY", desktop.display());
  }

  std::vector<std::string> launcher_args(const fs::path& dir) const {
    return {LOOMVIEW_BINARY, "--data-dir", dir.string(), "launcher"};
  }

  int opens() {
    std::ifstream in(opens_file);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  bool wait_opens(int n) {
    return wait_until([&] { return opens() >= n; });
  }

  // Port and token from the page file of the n-th open.
  std::pair<std::uint16_t, std::string> page_address(int n) {
    const std::string page = testing::read_file(temp / ("page" + std::to_string(n)));
    std::smatch m;
    if (!std::regex_search(page, m, std::regex(R"(url=http://127\.0\.0\.1:(\d+)/#([0-9a-f]{64}))"))) return {0, ""};
    return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
  }
  int state_status(const std::pair<std::uint16_t, std::string>& address) {
    const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(address.first) +
                                "\r\nAuthorization: Bearer " + address.second + "\r\nConnection: close\r\n\r\n";
    return testing::http_exchange(address.first, request).status;
  }

  // The launcher window of that process, when it is mapped; else 0.
  unsigned long visible_window(const ChildProcess& launcher) {
    const auto found = desktop.find_window(legacy_window_title(), launcher.pid());
    return found.viewable ? found.id : 0;
  }
  struct Geometry {
    int x = -1, y = -1, width = 0, height = 0;
  };
  // The mapped windows of a class with their places.
  std::vector<Geometry> windows_of_class(const std::string& name) {
    std::vector<Geometry> found;
    std::istringstream ids(desktop.output_of({"xdotool", "search", "--onlyvisible", "--class", name}));
    for (std::string id; ids >> id;) {
      const std::string shell = desktop.output_of({"xdotool", "getwindowgeometry", "--shell", id});
      std::smatch m;
      if (!std::regex_search(shell, m, std::regex(R"(X=(-?\d+)\nY=(-?\d+)\nWIDTH=(\d+)\nHEIGHT=(\d+))"))) continue;
      found.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])});
    }
    return found;
  }
  // The centre of the launcher's icon once the notification area holds it (a window of the
  // program's class, tray-sized).
  std::pair<int, int> tray_icon_centre() {
    for (const Geometry& g : windows_of_class("loomview")) {
      if (g.width > 0 && g.width <= 64 && g.height <= 64) return {g.x + g.width / 2, g.y + g.height / 2};
    }
    return {-1, -1};
  }
  void screenshot(const std::string& name, const std::string& crop) {
    if (const char* dir = std::getenv("LOOMVIEW_SCREENSHOT_DIR")) {
      desktop.run({"import", "-window", "root", "-crop", crop, std::string(dir) + "/" + name});
    }
  }
  // Alt+F4 through the window manager, as a user would close it.
  void close_box(unsigned long window) {
    ASSERT_EQ(desktop.run({"xdotool", "windowactivate", "--sync", std::to_string(window), "key", "alt+F4"}), 0);
  }
};

TEST_F(LegacyLauncherProcess, OpensOnceASecondStartReopensAndAKilledLauncherBlocksNoLaterStart) {
  start_desktop(false);
  {
    ChildProcess first(launcher_args(data));
    ASSERT_TRUE(wait_opens(1));
    EXPECT_EQ(state_status(page_address(0)), 200);
    // No notification area: the window shows at start.
    ASSERT_TRUE(wait_until([&] { return visible_window(first) != 0; }));
    screenshot("legacy-window.png", "560x240+290+270");

    // A second start by another spelling and without a display asks the first and ends.
    fs::create_directory_symlink(data, temp / "link");
    {
      ScopedEnv no_display("DISPLAY", std::nullopt);
      ChildProcess second(launcher_args(temp / "link"));
      const auto r = second.wait();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
    }
    EXPECT_TRUE(wait_opens(2));
    first.kill_now();
    first.wait();
  }
  // The killed launcher left its socket behind; the next one takes the lease and answers reopens.
  ChildProcess next(launcher_args(data));
  ASSERT_TRUE(wait_opens(3));
  {
    ChildProcess second(launcher_args(data));
    EXPECT_EQ(second.wait().status, 0);
  }
  ASSERT_TRUE(wait_opens(4));
  // Its close box, with no tray and no session, ends it.
  unsigned long window = 0;
  ASSERT_TRUE(wait_until([&] { return (window = visible_window(next)) != 0; }));
  close_box(window);
  const auto end = next.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  const std::string name = platform::application_lease_name(fs::canonical(data).native());
  EXPECT_FALSE(fs::exists(temp / "run" / "loomview" / (name + ".sock")));
}

TEST_F(LegacyLauncherProcess, ALockHeldWithoutASocketIsStillStartingAfterTheTries) {
  fs::create_directories(data / "config");
  // One process holds the lock (flock(1) with a command would leave its sleep behind when stopped).
  ChildProcess holder({"/bin/sh", "-c", "exec 9>\"$0\" && /usr/bin/flock 9 && exec sleep 600",
                       (data / "config" / "launcher.lock").string()});
  ASSERT_TRUE(wait_until([&] { return FileLock::probe_existing(data / "config" / "launcher.lock") == FileLock::Probe::held_elsewhere; }));
  // No display: the failed start's message box would wait for a click.
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ChildProcess second(launcher_args(data));
  const auto r = second.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Cannot open Zelvan Loomview: Cannot reopen the running application: The application is still "
                        "starting; retry Open from the tray\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(opens(), 0);
}

TEST_F(LegacyLauncherProcess, ADeadDisplayGivesTheHeadlessLoopWhichAReopenAlsoReaches) {
  display.emplace("DISPLAY", ":424242");
  ChildProcess first(launcher_args(data));
  ASSERT_TRUE(wait_opens(1));
  {
    ChildProcess second(launcher_args(data));
    EXPECT_EQ(second.wait().status, 0);
  }
  ASSERT_TRUE(wait_opens(2));
  EXPECT_EQ(state_status(page_address(1)), 200);
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait().status, 0);
}

TEST_F(LegacyLauncherProcess, WithATrayTheWindowStaysHiddenADoubleClickOpensAndExitEndsIt) {
  start_desktop(true);
  ChildProcess launcher(launcher_args(data));
  ASSERT_TRUE(wait_opens(1));
  const auto address = page_address(0);
  ASSERT_EQ(state_status(address), 200);
  std::pair<int, int> icon;
  ASSERT_TRUE(wait_until([&] { return (icon = tray_icon_centre()).first >= 0; })) << "no icon in the notification area";
  const auto [x, y] = icon;
  std::this_thread::sleep_for(500ms);  // a few ticks after the open's answer
  EXPECT_EQ(visible_window(launcher), 0u);
  screenshot("tray.png", "120x40+1160+0");

  ASSERT_EQ(desktop.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay",
                         "80", "1"}),
            0);
  ASSERT_TRUE(wait_opens(2));
  EXPECT_EQ(visible_window(launcher), 0u);

  // The menu's second item exits.
  ASSERT_EQ(desktop.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "3"}), 0);
  Geometry menu;
  ASSERT_TRUE(wait_until([&] {
    for (const Geometry& g : windows_of_class("loomview")) {
      if (g.width > 64) menu = g;  // the icon itself is tray-sized
    }
    return menu.width > 0;
  }));
  const int exit_x = menu.x + 40;
  const int exit_y = menu.y + menu.height - 12;
  ASSERT_EQ(desktop.run({"xdotool", "mousemove", std::to_string(exit_x), std::to_string(exit_y), "click", "1"}), 0);
  const auto end = launcher.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  const int after = state_status(address);
  EXPECT_TRUE(after == 503 || after == 0) << after;
}

TEST_F(LegacyLauncherProcess, AFailingBrowserAndALostTrayBringTheWindowForward) {
  start_desktop(true);
  opener_exits_with(3);
  ChildProcess launcher(launcher_args(data));
  ASSERT_TRUE(wait_opens(1));
  unsigned long window = 0;
  ASSERT_TRUE(wait_until([&] { return (window = visible_window(launcher)) != 0; }));
  // With the tray, the close box only hides it.
  close_box(window);
  ASSERT_TRUE(wait_until([&] { return visible_window(launcher) == 0; }));
  desktop.stop_tray();
  ASSERT_TRUE(wait_until([&] { return visible_window(launcher) != 0; }));
  ::kill(launcher.pid(), SIGTERM);
  const auto end = launcher.wait();
  EXPECT_EQ(end.status, 0) << end.err;
}

}  // namespace
}  // namespace loomview::launcher_window::qt
