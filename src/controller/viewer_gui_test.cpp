// The viewer window against a scripted host on an X server of this test program's own, so that
// the input injected with xdotool reaches nothing else.

#include "codec/screen_codec.h"
#include "common/log.h"
#include "controller/controller_session.h"
#include "controller/viewer_main_thread.h"
#include "controller/viewer_window_qt.h"
#include "tests/support/fake_host/fake_host.h"
#include "tests/support/file_window_stand_in.h"
#include "tests/support/private_x_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QScreen>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

// posix_spawn hands this environment to the host process, so what a test sets before it starts the
// host, such as SPDLOG_LEVEL, reaches the child.
extern char** environ;

namespace loomview::controller {
namespace {

using namespace std::chrono_literals;

// The viewer starts its own executable as "file-window": run so, this program stands in for the
// File Transfer window before any test starts.
const bool kRunAsFileWindow = [] {
  // A static initialiser has no argc or argv, so the arguments come from the kernel's copy, where
  // each ends in a NUL.
  std::ifstream in("/proc/self/cmdline");
  std::string argv0, argv1;
  std::getline(in, argv0, '\0');
  std::getline(in, argv1, '\0');
  if (argv1 == "file-window" && in.peek() == EOF) std::_Exit(testing::run_file_window_stand_in());
  return false;
}();

using testing::run_tool;
using testing::window_geometry;

// Searches PATH for an executable of this name, so that a missing tool skips the tests instead of
// failing them. Empty PATH entries are passed over.
bool have_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One Xvfb for the whole program, started on first use; DISPLAY then names it. It is never stopped
// from here: the viewer's application object keeps its connection to the end of the process, and a
// server that went away first would make it end the process with a failure. The server ends with
// the process instead.
class PrivateDisplay {
 public:
  static PrivateDisplay* get() {
    // Held by a plain pointer, so no destructor runs at exit. The constructor runs once; if the
    // server didn't start, the empty name makes this and later calls return null.
    static auto* display = new PrivateDisplay;
    return display->name_.empty() ? nullptr : display;
  }
  const std::string& name() const { return name_; }

 private:
  // The screen size is used again in wait_for_fullscreen and in the resolution the first GUI test
  // expects from the viewer; they have to change together.
  PrivateDisplay() { name_ = server_.start("1280x800x24").value_or(""); }

  testing::PrivateXServer server_;
  std::string name_;
};

// Four quadrants: red, green, blue, white; the first packet is black so that the picture seen
// comes from a later frame.
capture::CapturedFrame quadrants(std::uint32_t w, std::uint32_t h, int n) {
  capture::CapturedFrame f = capture::rgba_frame(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows are found through the stride, not through the width times four.
      std::uint8_t* p = &f.data[y * f.stride + x * 4];
      // For 320 x 200 the right half starts at column 160 and the bottom half at row 100.
      const bool right = x >= w / 2;
      const bool bottom = y >= h / 2;
      std::uint32_t rgb = !bottom ? (right ? 0x00C000 : 0xE00000) : (right ? 0xFFFFFF : 0x0000E0);
      // n is the number of the picture in the script. A screenshot that shows the colours
      // therefore proves that a picture after number 0 was drawn.
      if (n == 0) rgb = 0;
      p[0] = static_cast<std::uint8_t>(rgb >> 16);
      p[1] = static_cast<std::uint8_t>(rgb >> 8);
      p[2] = static_cast<std::uint8_t>(rgb);
      p[3] = 255;
    }
  }
  return f;
}

// Whether any message is a key event with this HID usage and state, 1 for pressed and 0 for
// released. The tests use 4 for A, 5 for B, 224 for left Ctrl and 225 for left Shift.
bool has_key(const std::vector<proto::SessionMessage>& messages, std::uint32_t usage, int state) {
  for (const auto& m : messages) {
    if (m.has_input_event() && m.input_event().has_key() && m.input_event().key().key_code() == usage &&
        m.input_event().key().state() == state) {
      return true;
    }
  }
  return false;
}

// The same for the mouse, whichever button it was.
bool has_button(const std::vector<proto::SessionMessage>& messages, int state) {
  for (const auto& m : messages) {
    if (m.has_input_event() && m.input_event().has_mouse_button() && m.input_event().mouse_button().state() == state) {
      return true;
    }
  }
  return false;
}

// What the user thread saw. It is filled on that thread and read by the test after run_session has
// joined it, so it needs no lock. The user thread makes no assertions but leaves its findings here
// for the test.
struct Observed {
  std::string window;
  bool picture_matched = false;
  // The colours read in the last attempt, printed when the picture didn't match.
  std::string samples;
  // Empty when nothing went wrong; a later failure replaces an earlier one.
  std::string failure;
};

// The viewer window's id, empty when none appears.
std::string find_window(const std::string& title) {
  // Up to a hundred tries with 100 ms between them, so some ten seconds and the time the tool
  // takes.
  for (int i = 0; i < 100; ++i) {
    // xdotool reads the title as a regular expression. The anchors keep a title from matching a
    // longer one, and the titles the tests choose must have no special characters in them.
    const auto r = run_tool({"xdotool", "search", "--name", "^" + title + "$"});
    // xdotool prints one id per line; the first is taken.
    if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Waits until the window covers the whole screen or no longer does.
bool wait_for_fullscreen(const std::string& window, bool on) {
  for (int i = 0; i < 100; ++i) {
    const auto g = window_geometry(window);
    // Comparing with on lets one loop wait for either change. A geometry that can't be read counts
    // as neither, so leaving full screen isn't reported just because the query failed.
    if (g && ((g->width == 1280 && g->height == 800) == on)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Closes the viewer the way the window's close button does.
void close_viewer() {
  // Widgets may be touched only on the thread of the application object, and this is called from
  // the user thread. The queued call runs there later, so close_viewer returns before the window
  // has closed.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          // Top-level widgets also include things such as open menus, so only main windows are
          // closed.
          if (qobject_cast<QMainWindow*>(w) != nullptr) w->close();
        }
      },
      Qt::QueuedConnection);
}

// Waits until the window shows the quadrants: a point inside each quadrant of the picture.
bool wait_for_quadrants(const std::string& window, const std::string& shot, std::string& samples) {
  bool matched = false;
  // The picture arrives and is drawn at its own pace, so a mismatch is retried with a new
  // screenshot, at most fifty times.
  for (int attempt = 0; attempt < 50 && !matched; ++attempt) {
    const auto g = window_geometry(window);
    // The root window is captured, not the viewer's own, so the geometry's screen coordinates can
    // be used as pixel positions directly.
    if (g && run_tool({"import", "-window", "root", shot}).status == 0) {
      QImage image(QString::fromStdString(shot));
      // The picture is 320 x 200 at the bottom of the window, so counting from there leaves the
      // height of the menu bar out. Rows bottom - 150 and bottom - 50 are picture rows 50 and 150;
      // with columns 80 and 240 they are the centres of the quadrants.
      const int bottom = g->y + g->height;
      const std::pair<int, int> points[] = {{g->x + 80, bottom - 150},
                                            {g->x + 240, bottom - 150},
                                            {g->x + 80, bottom - 50},
                                            {g->x + 240, bottom - 50}};
      // The same colours, in the same order, as quadrants() paints; they are compared exactly.
      const QRgb want[] = {qRgb(0xE0, 0, 0), qRgb(0, 0xC0, 0), qRgb(0, 0, 0xE0), qRgb(0xFF, 0xFF, 0xFF)};
      bool all = !image.isNull();
      samples.clear();
      // Stops at the first wrong colour, so that colour is the last one in samples.
      for (int i = 0; i < 4 && all; ++i) {
        const QRgb got = image.pixel(points[i].first, points[i].second) & 0xFFFFFF;
        samples += fmt::format("{:06x} ", got);
        all = got == (want[i] & 0xFFFFFF);
      }
      matched = all;
    }
    if (!matched) std::this_thread::sleep_for(100ms);
  }
  return matched;
}

// What a user does, from a thread of its own while the main thread runs the viewer.
Observed drive_viewer(testing::FakeHost& host, const std::string& title, const std::string& shot) {
  // The steps run in a fixed order, and each waits for its effect at the host or on the screen
  // before the next begins. The test compares the full list of keys, so input sent too early would
  // change the result.
  Observed seen;
  seen.window = find_window(title);
  if (seen.window.empty()) {
    seen.failure = "no viewer window";
    return seen;
  }
  // Key events go to the window with the focus, and without a window manager nothing else hands it
  // over.
  run_tool({"xdotool", "windowfocus", "--sync", seen.window});
  host.wait_for_received(
      [](const auto& m) {
        for (const auto& x : m) {
          if (x.has_control() && proto::control_command(x.control()) == proto::EnableClipboardSync) return true;
        }
        return false;
      },
      10s);

  seen.picture_matched = wait_for_quadrants(seen.window, shot, seen.samples);
  // Setting this variable to a path keeps a picture of the window for a person to look at; the
  // test's result doesn't depend on it.
  if (const char* keep = std::getenv("LOOMVIEW_VIEWER_SHOT")) {
    run_tool({"import", "-window", seen.window, keep});
  }

  run_tool({"xdotool", "key", "shift+a"});
  // Waits for the release of Shift, so that its press and release are at the host before F11 is
  // sent.
  host.wait_for_received([](const auto& m) { return has_key(m, 225, 0); }, 10s);
  // F11 goes full screen and Esc comes back; neither reaches the host. Esc counts only once the
  // window is full screen; without a window manager the focus has to be given back afterwards.
  run_tool({"xdotool", "key", "F11"});
  if (!wait_for_fullscreen(seen.window, true)) seen.failure = "F11 did not go full screen";
  run_tool({"xdotool", "key", "Escape"});
  if (!wait_for_fullscreen(seen.window, false)) seen.failure = "Escape did not leave full screen";
  run_tool({"xdotool", "windowfocus", "--sync", seen.window});
  run_tool({"xdotool", "key", "b"});
  host.wait_for_received([](const auto& m) { return has_key(m, 5, 0); }, 10s);

  // Hold Ctrl and the left button over the picture, then close the window.
  const auto g = window_geometry(seen.window);
  // Column 100 and 100 pixels above the bottom edge is inside the 200 rows of the picture, clear
  // of the menu bar.
  if (g) run_tool({"xdotool", "mousemove", std::to_string(g->x + 100), std::to_string(g->y + g->height - 100)});
  run_tool({"xdotool", "keydown", "ctrl"});
  std::this_thread::sleep_for(100ms);
  run_tool({"xdotool", "mousedown", "1"});
  // Both presses must have reached the host before the window closes; otherwise there would be
  // nothing held for the viewer to release.
  host.wait_for_received([](const auto& m) { return has_key(m, 224, 1) && has_button(m, 1); }, 10s);
  close_viewer();
  // Later tests use the same X server, so the button and the key are let go there as well and
  // don't stay held for them.
  run_tool({"xdotool", "mouseup", "1"});
  run_tool({"xdotool", "keyup", "ctrl"});
  return seen;
}

// Why the GUI tests cannot run here, empty when they can. From the first success on, the whole
// program (and the toolkit, which binds to a display once) uses the private display.
std::string prepare_display() {
  // DISPLAY must be set at the start, although the tests then run on the private server. After the
  // first success it names that server, so later calls pass here and set the same values again.
  if (std::getenv("DISPLAY") == nullptr) return "no display";
  if (!have_tool("Xvfb") || !have_tool("xdotool") || !have_tool("import")) return "Xvfb, xdotool or import missing";
  auto* display = PrivateDisplay::get();
  if (display == nullptr) return "Xvfb did not start";
  setenv("DISPLAY", display->name().c_str(), 1);
  // With these left in place the toolkit could pick another platform than the X server that
  // DISPLAY names.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  // Static, so the directory outlives the single test and is still there for the next session in
  // this process.
  static testing::TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  return "";
}

// Runs one controller session with the viewer on this thread; the error's chain, empty on success.
std::string run_session(ControllerOptions options, const std::function<void()>& user = {}) {
  boost::asio::io_context context;
  // Keeps context.run() from returning while there is no work yet, which would end the pool
  // threads before the session starts.
  auto guard = boost::asio::make_work_guard(context);
  std::vector<std::thread> threads;
  // The session's asynchronous work runs on these two threads, because this thread is taken up by
  // the viewer until the session ends.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });
  std::thread user_thread;
  // The user's steps need their own thread: they block in tools and waits while the window is
  // being served here.
  if (user) user_thread = std::thread(user);
  std::string error;
  try {
    // Returns when the session is over. It has to be called on the thread that owns the toolkit,
    // which is the one the tests run on.
    run_serving_main_thread(context, run_controller(std::move(options)));
  } catch (const Error& e) {
    // The whole chain of the error is kept, so the tests compare complete messages.
    error = e.chain();
  }
  // The user thread is joined first, since it may still be finishing its last steps, and what it
  // wrote can be read after that. Then the guard goes, the context stops and the pool threads can
  // end; they must be joined before the vector is destroyed, or the program would terminate.
  if (user_thread.joinable()) user_thread.join();
  guard.reset();
  context.stop();
  for (auto& t : threads) t.join();
  return error;
}

// Runs a whole session as a user would: see the picture, type, go full screen and back, then close
// the window with Ctrl and the button held. The messages the host received are checked afterwards
// from first to last.
TEST(ViewerWindowGui, ShowsLiveFramesForwardsKeysAndEndsAfterTheReleases) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  const std::string title = "Loomview viewer test";
  // The viewer takes its window title from this variable, and find_window looks the window up by
  // it, so each test uses a title of its own.
  testing::ScopedEnv label("LOOMVIEW_VIEWER_LABEL", title);
  testing::ScopedEnv platform("ZELVAN_REMOTE_DEVICE_PLATFORM", std::nullopt);

  testing::FakeHostScript script;
  script.verdict = testing::admitting_verdict();
  script.screen_packets = 3;
  script.width = 320;
  script.height = 200;
  // The host keeps the connection open after its packets, so it is the closing of the window that
  // ends this session, and the error stays empty.
  script.close_after_script = false;
  script.picture = quadrants;
  testing::FakeHost host(script);

  ControllerOptions options;
  options.address = host.address();
  options.password = "pw";

  log::Capture logs;
  Observed seen;
  const auto error = run_session(options, [&] { seen = drive_viewer(host, title, (dir / "screen.png").string()); });

  EXPECT_EQ(error, "");
  EXPECT_EQ(seen.failure, "");
  EXPECT_TRUE(seen.picture_matched) << seen.samples;
  EXPECT_TRUE(logs.contains("Controller closed"));

  const auto received = host.wait_for_end();
  ASSERT_FALSE(received.empty());
  // The first message is looked at by index, which the check for an empty list just above allows.
  ASSERT_TRUE(received[0].has_control());
  EXPECT_EQ(proto::control_command(received[0].control()), proto::ChangeResolution);
  // The size of the private server's screen, not that of the 320 x 200 picture.
  EXPECT_EQ(received[0].control().target_width(), 1280u);
  EXPECT_EQ(received[0].control().target_height(), 800u);

  // One word per key event: the usage, + for pressed or - for released, and s when the Shift flag
  // is set. 225+s is Shift going down. F11 and Escape would show up as 68 and 41 if they had been
  // forwarded.
  std::string keys;
  for (const auto& m : received) {
    if (!m.has_input_event() || !m.input_event().has_key()) continue;
    const auto& k = m.input_event().key();
    keys += fmt::format("{}{}{} ", k.key_code(), k.state() == 1 ? "+" : "-", k.shift() ? "s" : "");
  }
  // xdotool lets Shift go before A.
  EXPECT_EQ(keys, "225+s 4+s 225- 4- 5+ 5- 224+ 224- ");
  // The last input the host sees releases the button and the key.
  const auto last_button = std::find_if(received.rbegin(), received.rend(), [](const auto& m) {
    return m.has_input_event() && m.input_event().has_mouse_button();
  });
  ASSERT_NE(last_button, received.rend());
  EXPECT_EQ(last_button->input_event().mouse_button().state(), 0);
  // Without a press the release found above would prove nothing.
  EXPECT_TRUE(has_button(received, 1));
}

// Shows that the viewer's loop is woken by what happens and doesn't depend on its regular pass. A
// key, a new picture and the end of the connection are tried one after the other, and each step
// starts when the one before it has shown its effect.
TEST(ViewerWindowGui, KeysScreenPacketsAndTheReadersEndEachEndTheWaitBetweenPasses) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  const std::string title = "Loomview viewer woken by events";
  testing::ScopedEnv label("LOOMVIEW_VIEWER_LABEL", title);
  testing::ScopedEnv platform("ZELVAN_REMOTE_DEVICE_PLATFORM", std::nullopt);

  // The first picture is black; the host answers the key A with the quadrants and closes the
  // connection after the key B. With an hour between passes, every step below needs a wake.
  testing::FakeHostScript script;
  script.verdict = testing::admitting_verdict();
  // The single packet of the script is picture 0, the black one, so the colours can come only from
  // the answer to the key.
  script.screen_packets = 1;
  script.width = 320;
  script.height = 200;
  script.close_after_script = false;
  script.picture = quadrants;
  script.answer = [](const proto::SessionMessage& m) {
    std::vector<proto::SessionMessage> out;
    // Answers the press alone; the release of A has state 0 and brings no second picture.
    if (has_key({m}, 4, 1)) {
      codec::ScreenEncoder encoder;
      // Picture number 1, since 0 would be black again.
      out.push_back(proto::wrap_video_packet(encoder.encode_frame(quadrants(320, 200, 1), true)));
    }
    return out;
  };
  // The press of B is the last thing the host takes in; after it the connection closes.
  script.close_after = [](const proto::SessionMessage& m) { return has_key({m}, 5, 1); };
  testing::FakeHost host(script);

  ControllerOptions options;
  options.address = host.address();
  options.password = "pw";
  // Far longer than any wait in this test, so a step that needed the regular pass would run into
  // its timeout.
  options.pass_interval = std::chrono::hours(1);

  Observed seen;
  bool key_arrived = false;
  // The window isn't closed here: the session has to end by itself when the host closes the
  // connection, and so it ends with an error.
  const auto error = run_session(options, [&] {
    seen.window = find_window(title);
    if (seen.window.empty()) {
      seen.failure = "no viewer window";
      return;
    }
    run_tool({"xdotool", "windowfocus", "--sync", seen.window});
    run_tool({"xdotool", "key", "a"});
    // The wait can also end by its timeout, so the messages it returns are searched once more.
    key_arrived = has_key(host.wait_for_received([](const auto& m) { return has_key(m, 4, 1); }, 10s), 4, 1);
    seen.picture_matched = wait_for_quadrants(seen.window, (dir / "screen.png").string(), seen.samples);
    run_tool({"xdotool", "key", "b"});
  });

  EXPECT_EQ(seen.failure, "");
  EXPECT_TRUE(key_arrived);
  EXPECT_TRUE(seen.picture_matched) << seen.samples;
  // The pass woken by the reader's end finds it gone.
  EXPECT_EQ(error, "Remote connection closed or was interrupted");
}

// `loomview host --synthetic` as a child process, its output in files.
class SyntheticHost {
 public:
  // Starts the host and waits until it is ready. The constructor doesn't throw when the host fails
  // to come up; the caller has to check address(), as the tests do with an assertion that prints
  // the output.
  SyntheticHost(const testing::TempDir& dir, std::uint32_t width, std::uint32_t height, const std::string& secret,
                const std::vector<std::string>& extra = {})
      : out_((dir / "host.out").string()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input comes from /dev/null, and the two outputs go to separate files that are emptied first,
    // so text from an earlier run can't be taken for this one's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "host.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Port 0 lets the system choose a free port, so that runs side by side don't collide. The port
    // chosen is read from the host's output below.
    std::vector<std::string> args{LOOMVIEW_BINARY, "--data-dir", dir.path().string(), "host", "--synthetic",
                                  "--width", std::to_string(width), "--height", std::to_string(height),
                                  "--bind", "127.0.0.1:0", "-p", secret};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of args, so this comes after the last insertion; a later
    // one could move the strings. The list ends with the null pointer that posix_spawn needs.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid undefined. Setting it to -1 marks
    // that there is no child.
    if (posix_spawn(&pid_, LOOMVIEW_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // This line has to be in the output before the address is read.
    if (pid_ > 0 && wait_for_output("Password authentication enabled")) {
      std::smatch m;
      // Kept in a variable because the match m points into this string.
      const std::string text = out();
      if (std::regex_search(text, m, std::regex("Host listening on (127\\.0\\.0\\.1:[0-9]+)"))) address_ = m[1];
    }
  }
  ~SyntheticHost() {
    // The test matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Collects the child, so it doesn't stay behind as a zombie and has ended before the test's
      // directory is removed.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid and kill and wait for it a second time.
  SyntheticHost(const SyntheticHost&) = delete;
  SyntheticHost& operator=(const SyntheticHost&) = delete;

  // Empty when the host did not come up.
  const std::string& address() const { return address_; }
  // Reads the file afresh on each call, so it returns what the host has written up to now.
  std::string out() const { return testing::read_file(out_); }
  bool wait_for_output(const std::string& text) const {
    // 500 tries with 20 ms between them, about ten seconds.
    for (int i = 0; i < 500; ++i) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  std::string address_;
};

// The moving synthetic picture at one of its points: the gradient, or the bar that sweeps across.
bool synthetic_pixel(QRgb got, int x, int y, int width, int height) {
  // Integer arithmetic as shown: at (40, 30) of 320 x 200 the colour is red 31, green 38, blue
  // 120.
  const QRgb gradient = qRgb(x * 255 / width, y * 255 / height, 120);
  // The bar may be over any point when the screenshot is taken, so its colour is accepted as well.
  // The alpha byte is masked out on both sides.
  return (got & 0xFFFFFF) == (gradient & 0xFFFFFF) || (got & 0xFFFFFF) == (qRgb(255, 200, 50) & 0xFFFFFF);
}

// The same path as with the scripted host, but against the program's own host in a separate
// process. What the host did is read from its output, and the picture is checked both before and
// after the input.
TEST(ViewerWindowGui, ShowsTheRealSyntheticHostAndEndsWhenClosed) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  const std::string title = "Loomview viewer of the synthetic host";
  testing::ScopedEnv label("LOOMVIEW_VIEWER_LABEL", title);
  testing::ScopedEnv platform("ZELVAN_REMOTE_DEVICE_PLATFORM", std::nullopt);
  constexpr int kWidth = 320;
  constexpr int kHeight = 200;
  // The synthetic host records input instead of injecting it and reports each key at debug level.
  testing::ScopedEnv host_log_level("SPDLOG_LEVEL", "loomview=info,loomview_input=debug");
  SyntheticHost host(dir, kWidth, kHeight, "synthetic-secret");
  // Without an address there is nothing to connect to, so the test stops here and shows what the
  // host printed.
  ASSERT_FALSE(host.address().empty()) << host.out();

  ControllerOptions options;
  options.address = host.address();
  options.password = "synthetic-secret";
  log::Capture logs;
  Observed seen;
  const std::string shot = (dir / "screen.png").string();
  const auto error = run_session(options, [&] {
    seen.window = find_window(title);
    if (seen.window.empty()) {
      seen.failure = "no viewer window";
      return;
    }
    run_tool({"xdotool", "windowfocus", "--sync", seen.window});
    // The picture sits at the bottom of the window, below the menus, at its own size.
    const std::pair<int, int> points[] = {{40, 30}, {280, 30}, {160, 100}, {40, 170}, {280, 170}};
    // Takes a new screenshot on each call and is used twice, for the first picture and again after
    // the input. A failed tool or an unreadable image counts as no match and is tried again by the
    // loops below.
    const auto matches = [&] {
      const auto g = window_geometry(seen.window);
      if (!g || run_tool({"import", "-window", "root", shot}).status != 0) return false;
      const QImage image(QString::fromStdString(shot));
      if (image.isNull()) return false;
      seen.samples.clear();
      bool all = true;
      for (const auto& [x, y] : points) {
        // The picture's top is kHeight rows above the window's bottom edge, so y counts from the
        // top of the picture.
        const QRgb got = image.pixel(g->x + x, g->y + g->height - kHeight + y);
        seen.samples += fmt::format("{:06x} ", got & 0xFFFFFF);
        // Goes on to the last point even after a mismatch, so samples lists all five colours.
        all = all && synthetic_pixel(got, x, y, kWidth, kHeight);
      }
      return all;
    };
    for (int attempt = 0; attempt < 50 && !seen.picture_matched; ++attempt) {
      seen.picture_matched = matches();
      if (!seen.picture_matched) std::this_thread::sleep_for(100ms);
    }
    if (const char* keep = std::getenv("LOOMVIEW_VIEWER_SHOT")) run_tool({"import", "-window", seen.window, keep});
    // Typing and a click reach the host's recorder; the picture goes on arriving after them.
    run_tool({"xdotool", "type", "--delay", "20", "loom"});
    run_tool({"xdotool", "key", "shift+Return"});
    const auto g = window_geometry(seen.window);
    if (g) run_tool({"xdotool", "mousemove", std::to_string(g->x + 100), std::to_string(g->y + g->height - 100)});
    run_tool({"xdotool", "click", "1"});
    // Kept apart from picture_matched, so that the report tells a picture that never came from one
    // that was lost after the input.
    bool still_live = false;
    for (int attempt = 0; attempt < 50 && !still_live; ++attempt) {
      still_live = matches();
      if (!still_live) std::this_thread::sleep_for(100ms);
    }
    if (!still_live) seen.failure = "no picture after the input: " + seen.samples;
    close_viewer();
  });

  EXPECT_EQ(error, "");
  EXPECT_EQ(seen.failure, "");
  EXPECT_TRUE(seen.picture_matched) << seen.samples;
  EXPECT_TRUE(logs.contains("Controller closed"));
  // The host is another process and writes this line in its own time after the connection has
  // ended, so the test waits for it and reads the whole output afterwards.
  EXPECT_TRUE(host.wait_for_output("Host session with 127.0.0.1 concluded")) << host.out();
  const std::string out = host.out();
  // The viewer's first command asks for its screen's size.
  EXPECT_NE(out.find("Received control command: ChangeResolution"), std::string::npos) << out;
  // The first place where any command is reported is also the first place where ChangeResolution
  // is, so no other command came before it.
  EXPECT_EQ(out.find("Received control command:"), out.find("Received control command: ChangeResolution")) << out;
  EXPECT_EQ(out.find("Input injection failed"), std::string::npos) << out;
  // "loom" and Shift+Return arrived as their HID usages, each pressed and released.
  for (int usage : {15, 18, 16, 225, 40}) {
    // The usages are L, O, M, left Shift and Return. Each needs to be found once in either state;
    // the order and the second O aren't checked.
    for (const char* state : {"pressed", "released"}) {
      EXPECT_NE(out.find("Recorded input: key " + std::to_string(usage) + " " + state), std::string::npos)
          << usage << " " << state << "\n" << out;
    }
  }
}

// Here it is the host that closes the connection once its script is over, and no user thread is
// needed. The log shows that the session had got as far as opening the window, and that it didn't
// end in the way a closed window does.
TEST(ViewerWindowGui, HostClosingTheConnectionEndsWithTheInterruptedError) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::FakeHostScript script;
  script.verdict = testing::admitting_verdict();
  script.screen_packets = 2;
  testing::FakeHost host(script);
  ControllerOptions options;
  options.address = host.address();
  log::Capture logs;
  EXPECT_EQ(run_session(options), "Remote connection closed or was interrupted");
  EXPECT_TRUE(logs.contains("Initializing GUI window for remote desktop viewport"));
  EXPECT_FALSE(logs.contains("Controller closed"));
}

// Two file messages arrive that the viewer must answer by itself: an offer nobody asked for, and a
// request for a list of files while no folder is shared.
TEST(ViewerWindowGui, TheFileSessionAnswersTheHostsFileMessages) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  testing::FakeHostScript script;
  script.verdict = testing::admitting_verdict();
  script.screen_packets = 2;
  script.close_after_script = false;
  proto::FileTransferMessage offer;
  offer.set_transfer_id("unasked");
  offer.mutable_file_offer()->set_file_name("x.bin");
  offer.mutable_file_offer()->set_sha256_hash(std::string(64, '0'));
  offer.mutable_file_offer()->set_chunk_size(65'536);
  offer.mutable_file_offer()->set_total_chunks(1);
  proto::FileTransferMessage list;
  list.set_transfer_id("list");
  list.mutable_file_list_request();
  script.after_screen = {proto::wrap_file_transfer(offer), proto::wrap_file_transfer(list)};
  testing::FakeHost host(script);
  ControllerOptions options;
  options.address = host.address();
  options.file_transfer.receive_dir = dir / "in";
  std::vector<proto::SessionMessage> replies;
  // The window stays open until both answers are at the host; closing it earlier could end the
  // session before they are sent.
  const auto error = run_session(options, [&] {
    replies = host.wait_for_received(
        [](const auto& got) {
          return std::count_if(got.begin(), got.end(), [](const auto& m) { return m.has_file_transfer(); }) >= 2;
        },
        10s);
    close_viewer();
  });
  EXPECT_EQ(error, "");
  std::vector<std::string> answers;
  for (const auto& m : replies) {
    // The viewer also sends control messages, and these are passed over.
    if (!m.has_file_transfer()) continue;
    EXPECT_EQ(m.type(), proto::kTypeFileTransfer);
    const auto& f = m.file_transfer();
    // Each answer is written as its transfer id and its text, so one comparison covers which
    // request was answered, how, and in what order.
    answers.push_back(f.transfer_id() + ": " +
                      (f.has_file_cancel() ? f.file_cancel().reason() : f.file_list_response().error()));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"unasked: Unrequested incoming file",
                                               "list: Host has not configured --share-dir"}));
  // Refusing the offer must not even create the receive folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "in"));
}

// A menu of the viewer (Files by default), as the user sees it: each item's text and whether it
// is enabled.
std::vector<std::pair<std::string, bool>> files_menu_items(const QString& title = "Files") {
  // The items are read on the application's thread and handed back through the promise, and the
  // caller blocks until then. It must therefore not be called on that thread, which would wait for
  // itself. The wait also makes it right for the lambda to hold references to items and title.
  std::promise<std::vector<std::pair<std::string, bool>>> items;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&items, &title] {
        std::vector<std::pair<std::string, bool>> out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* window = qobject_cast<QMainWindow*>(w);
          if (window == nullptr) continue;
          for (QAction* menu : window->menuBar()->actions()) {
            if (menu->menu() == nullptr || menu->text() != title) continue;
            for (QAction* item : menu->menu()->actions()) {
              // Separators have no text to compare and are left out.
              if (!item->isSeparator()) out.emplace_back(item->text().toStdString(), item->isEnabled());
            }
          }
        }
        // Set even when no window or menu was found, so the caller gets an empty list and doesn't
        // wait for ever.
        items.set_value(std::move(out));
      },
      Qt::QueuedConnection);
  return items.get_future().get();
}

// Chooses the Files item with this text, as a click on it would.
void choose_files_item(const std::string& text) {
  // The text is captured by value, because this function returns before the lambda runs.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [text] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* window = qobject_cast<QMainWindow*>(w);
          if (window == nullptr) continue;
          for (QAction* menu : window->menuBar()->actions()) {
            if (menu->menu() == nullptr || menu->text() != "Files") continue;
            for (QAction* item : menu->menu()->actions()) {
              // Triggering a disabled item does nothing, as with a real click, so a test can also
              // choose an item that should be greyed out.
              if (item->text().toStdString() == text) item->trigger();
            }
          }
        }
      },
      Qt::QueuedConnection);
}

// Drops the Files menu open below its title, so that a screenshot shows it.
void show_files_menu() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* window = qobject_cast<QMainWindow*>(w);
          if (window == nullptr) continue;
          for (QAction* menu : window->menuBar()->actions()) {
            // Making the title the active action of the menu bar opens its menu; the call returns
            // before that has happened.
            if (menu->menu() != nullptr && menu->text() == "Files") window->menuBar()->setActiveAction(menu);
          }
        }
      },
      Qt::QueuedConnection);
}

// Repeats a check until it holds, by default 200 times with 50 ms between, about ten seconds. The
// check may store what it read in the caller's variables, which then keep the last values, even
// after a timeout.
template <typename F>
bool eventually(F&& done, int attempts = 200) {
  for (int i = 0; i < attempts; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ViewerWindowGui, OpenFileManagerStartsTheWindowWithTheSessionUrl) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "S");
  const std::string title = "Loomview viewer with files";
  testing::ScopedEnv label("LOOMVIEW_VIEWER_LABEL", title);
  testing::ScopedEnv platform("ZELVAN_REMOTE_DEVICE_PLATFORM", std::nullopt);
  // Set before the session starts, so the window process inherits it and both sides agree on the
  // file.
  testing::ScopedEnv window_log("LOOMVIEW_TEST_WINDOW_LOG", (dir / "window.log").string());
  SyntheticHost host(dir, 320, 200, "files-secret", {"--share-dir", (dir / "S").string()});
  ASSERT_FALSE(host.address().empty()) << host.out();

  ControllerOptions options;
  options.address = host.address();
  options.password = "files-secret";
  options.file_transfer.receive_dir = dir / "R";
  options.route_label = "AWS relay";
  std::vector<std::pair<std::string, bool>> items, control;
  std::string url;
  testing::HttpReply status;
  const auto error = run_session(options, [&] {
    if (find_window(title).empty()) return;
    items = files_menu_items();
    control = files_menu_items(QString::fromUtf8(kControlMenuTitle.data(), static_cast<int>(kControlMenuTitle.size())));
    choose_files_item("Open file manager\u2026");
    // The window is a process of its own and takes time to start, so the first line of its log is
    // awaited. If it never comes, url stays empty and the request below is skipped.
    eventually([&] {
      std::ifstream in(dir / "window.log");
      return static_cast<bool>(std::getline(in, url));
    });
    const auto hash = url.find("/#");
    if (hash != std::string::npos) {
      const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17, hash - 17)));
      status = testing::post_file_manager(port, url.substr(hash + 2), R"({"action":"status"})");
    }
    // The request is made before this, because the server lives only as long as the session.
    close_viewer();
  });
  EXPECT_EQ(error, "");
  EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{{"Open file manager\u2026", true}, {"Cancel transfer", true}}));
  // The route the session was given heads the control menu.
  ASSERT_FALSE(control.empty());
  // The entry is disabled: it tells the user the route and can't be chosen.
  EXPECT_EQ(control[0], (std::pair<std::string, bool>{"Connection: AWS relay", false}));
  EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/#[0-9a-f]{64}"))) << url;
  EXPECT_EQ(status.status, 200) << status.body;
  // The session's end took the window and the server with it.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find("/#") - 17)));
  // The port answered with status 200 during the session, so a refused connection now shows that
  // the server has gone.
  EXPECT_EQ(testing::connect_loopback(port), -1);
}

// Runs the same session twice, with file transfer granted and without. With the grant the host's
// two files become download items; without it every item is disabled and no file message may reach
// the host.
TEST(ViewerWindowGui, RefreshListsTheHostsSharedFilesAsDownloadItems) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  const std::string title = "Loomview viewer of shared files";
  testing::ScopedEnv label("LOOMVIEW_VIEWER_LABEL", title);
  testing::ScopedEnv platform("ZELVAN_REMOTE_DEVICE_PLATFORM", std::nullopt);
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    testing::FakeHostScript script;
    script.verdict = testing::admitting_verdict();
    // A host without the file browser: the file manager item is then disabled, and the separate
    // items for sending, refreshing and downloading appear.
    script.verdict.set_supports_file_browser(false);
    script.verdict.mutable_granted_permissions()->set_allow_file_transfer(granted);
    script.screen_packets = 3;
    script.width = 320;
    script.height = 200;
    script.picture = quadrants;
    script.close_after_script = false;
    script.answer = [](const proto::SessionMessage& m) -> std::vector<proto::SessionMessage> {
      // Everything but a list request stays unanswered.
      if (!m.has_file_transfer() || !m.file_transfer().has_file_list_request()) return {};
      proto::FileTransferMessage reply;
      // The answer carries the id of the request it belongs to.
      reply.set_transfer_id(m.file_transfer().transfer_id());
      auto* list = reply.mutable_file_list_response();
      auto* a = list->add_files();
      a->set_name("a.txt");
      a->set_size(12);
      auto* b = list->add_files();
      b->set_name("b.bin");
      b->set_size(3);
      return {proto::wrap_file_transfer(reply)};
    };
    testing::FakeHost fake(script);
    ControllerOptions options;
    options.address = fake.address();
    options.file_transfer.receive_dir = dir / "in";
    std::vector<std::pair<std::string, bool>> items;
    const auto error = run_session(options, [&] {
      const auto window = find_window(title);
      if (window.empty()) return;
      // In the round without the grant this item is disabled, so choosing it must have no effect.
      choose_files_item("Refresh remote shared files");
      // With the grant the menu is read again until the second file is its last item, since the
      // list comes back over the network. Without it the check holds at the first look, which
      // still fills items.
      eventually([&] {
        items = files_menu_items();
        return !granted || (!items.empty() && items.back().first == "Download b.bin (3 bytes)");
      }, granted ? 200 : 10);
      if (const char* shot = std::getenv("LOOMVIEW_FILES_MENU_SHOT"); shot != nullptr && granted) {
        show_files_menu();
        // Gives the menu time to be opened and drawn before the screenshot.
        std::this_thread::sleep_for(500ms);
        const auto g = window_geometry(window);
        if (g) {
          // Crops the screen to the window with some margin, starting up to 30 rows above it but
          // not above the screen's edge, which max with 0 ensures.
          run_tool({"import", "-window", "root", "-crop",
                    fmt::format("{}x{}+{}+{}", g->width + 40, g->height + 40, g->x, std::max(0, g->y - 30)), shot});
        }
      }
      close_viewer();
    });
    EXPECT_EQ(error, "");
    using Items = std::vector<std::pair<std::string, bool>>;
    if (granted) {
      EXPECT_EQ(items, (Items{{"Open file manager\u2026", false},
                              {"Send file to remote\u2026", true},
                              {"Refresh remote shared files", true},
                              {"Choose receive folder\u2026", true},
                              {"Cancel transfer", true},
                              {"Download a.txt (12 bytes)", true},
                              {"Download b.bin (3 bytes)", true}}));
    } else {
      // The five fixed items remain and no download item follows them. The count is asserted
      // first, as the loop below would pass on an empty list.
      ASSERT_EQ(items.size(), 5u);
      for (const auto& [text, enabled] : items) EXPECT_FALSE(enabled) << text;
      // Nothing was asked of the host.
      for (const auto& m : fake.wait_for_end()) EXPECT_FALSE(m.has_file_transfer());
    }
  }
}

// The host admits the viewer and sends control messages but no screen packet. Such messages must
// not count as a first frame, so the session ends with the timeout and no window.
TEST(ViewerWindowGui, NoScreenPacketEndsBeforeAnyWindowIsShown) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  testing::FakeHostScript script;
  script.opening = testing::FakeHostScript::Opening::admit_at_once;
  script.verdict = testing::admitting_verdict();
  script.control_messages_before_screen = 3;
  script.close_after_script = false;
  testing::FakeHost host(script);
  ControllerOptions options;
  options.address = host.address();
  // Shortened so that the test doesn't sit through the usual wait.
  options.deadlines.first_frame = std::chrono::milliseconds(300);
  // An earlier test may have left the application object and some widgets behind, so the counts
  // before and after are compared instead of expecting none. Without an application object there
  // can be no widgets, hence 0.
  const int windows_before = QCoreApplication::instance() ? static_cast<int>(QApplication::topLevelWidgets().size()) : 0;
  EXPECT_EQ(run_session(options), "Waiting for first screen frame timed out");
  const int windows_after = QCoreApplication::instance() ? static_cast<int>(QApplication::topLevelWidgets().size()) : 0;
  EXPECT_EQ(windows_after, windows_before);
}

// Works on the window class directly, with no host or session. Going full screen and back must
// restore the exact geometry and show the menu bar again.
TEST(ViewerWindowGui, FullScreenTwiceRestoresThePlacementAndTheMenus) {
  if (auto why = prepare_display(); !why.empty()) GTEST_SKIP() << why;
  // A process can have just one application object. An earlier test may have created it; when this
  // test runs alone, it has to make its own.
  if (QCoreApplication::instance() == nullptr) {
    // QApplication keeps references to argc and argv, so they must live as long as it does, and it
    // is never deleted. Static storage gives them that lifetime.
    static int argc = 1;
    static char arg0[] = "viewer-test";
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);
  }
  QtViewerWindow window("full screen test", {320, 200}, build_viewer_control_menu(SessionGrants{}, false, std::nullopt));
  window.show();
  // No event loop runs in this test, so what show() and the toggles set off is handled here before
  // the window is examined.
  QApplication::processEvents();
  EXPECT_EQ(window.client_size(), (PixelSize{320, 200}));
  // The placement before full screen, which the second toggle has to bring back.
  const QRect framed = window.geometry();
  window.toggle_fullscreen();
  QApplication::processEvents();
  EXPECT_TRUE(window.fullscreen());
  EXPECT_EQ(window.geometry(), window.screen()->geometry());
  EXPECT_FALSE(window.menuBar()->isVisible());
  window.toggle_fullscreen();
  QApplication::processEvents();
  EXPECT_FALSE(window.fullscreen());
  EXPECT_EQ(window.geometry(), framed);
  EXPECT_TRUE(window.menuBar()->isVisible());
}

}  // namespace
}  // namespace loomview::controller
