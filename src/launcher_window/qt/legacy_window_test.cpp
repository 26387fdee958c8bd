// The launcher window in this process on a private X server with a window manager, over a
// scripted launcher handle (no worker thread: the test reads the action queue itself). The loop
// runs on the main thread; each test's script runs on a thread of its own and reaches the widgets
// through calls queued to the main thread, so it can act while a modal box or picker is open.

#include "launcher_window/qt/legacy_window.h"

#include "launcher/launcher_backend.h"
#include "launcher_window/launcher_tick.h"
#include "platform/fake/instance_lease_fake.h"
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

// Last: Xlib's macros would break the Qt headers.
#include "tests/support/private_desktop.h"

namespace loomview::launcher_window::qt {
namespace {

using namespace std::chrono_literals;
using testing::PrivateDesktop;
using testing::wait_until;

// Runs f on the main thread and waits for its result (at most 30 s, then a default value).
template <typename F>
auto on_ui(F f) -> decltype(f()) {
  using R = decltype(f());
  auto done = std::make_shared<std::promise<R>>();
  QMetaObject::invokeMethod(
      qApp,
      [f, done] {
        if constexpr (std::is_void_v<R>) {
          f();
          done->set_value();
        } else {
          done->set_value(f());
        }
      },
      Qt::QueuedConnection);
  auto future = done->get_future();
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the window thread did not answer";
    if constexpr (!std::is_void_v<R>) return R{};
    else return;
  }
  return future.get();
}

// Queues f to the main thread without waiting: for calls that open a modal box.
void post_ui(std::function<void()> f) { QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection); }

template <typename W>
W* find_top_level(const QString& title = {}) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* found = qobject_cast<W*>(w);
    if (found != nullptr && found->isVisible() && (title.isEmpty() || found->windowTitle() == title)) return found;
  }
  return nullptr;
}

QWidget* launcher_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QString::fromStdString(legacy_window_title())) return w;
  }
  return nullptr;
}

class LegacyWindowTest : public ::testing::Test {
 protected:
  PrivateDesktop desktop;
  std::unique_ptr<QApplication> app;
  Channel<launcher::Action> queue = launcher::make_action_queue();
  launcher::LauncherHandle handle{queue.sender, std::make_shared<launcher::SharedState>()};
  Channel<web_ui::NativeRequest> natives = make_channel<web_ui::NativeRequest>(web_ui::kNativeRequestCapacity);
  std::shared_ptr<web_ui::LastPoll> last_poll = std::make_shared<web_ui::LastPoll>();
  platform::FakeInstanceLeases leases;
  platform::ApplicationLease lease;
  std::atomic<int> opens{0};
  std::atomic<bool> open_ok{true};
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);

  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "no private X server with openbox";
    setenv("DISPLAY", desktop.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // The XEmbed tray of the private display, not a StatusNotifier host of the session bus.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    lease = std::get<platform::ApplicationLease>(leases.acquire_application_lease("/srv/loomview"));
  }
  void TearDown() override { ::close(stop_fd); }

  void start_app() {
    static int argc = 1;
    static char name[] = "legacy_window_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }

  void set_state(const std::function<void(launcher::LauncherState&)>& change) {
    std::lock_guard lock(handle.shared->mutex);
    change(handle.shared->state);
  }

  // Runs the window until it ends, with the script beside it; true when the window returned.
  bool run(const std::function<void()>& script) {
    if (!app) start_app();
    std::thread side([&] { script(); });
    bool returned = false;
    try {
      build_legacy_launcher_window(LegacyWindowContext{
          .launcher = handle,
          .page_activity = last_poll,
          .native_requests = &natives.receiver,
          .open_page =
              [this] {
                ++opens;
                return open_ok.load();
              },
          .leases = &leases,
          .lease = &lease,
          .stop_fd = stop_fd,
      });
      returned = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    side.join();
    return returned;
  }

  void stop_by_signal() {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop_fd, &one, sizeof(one)), ssize_t(sizeof(one)));
  }

  bool window_visible() {
    return on_ui([] {
      QWidget* w = launcher_window();
      return w != nullptr && w->isVisible();
    });
  }
  std::string status_text() {
    return on_ui([] {
      QWidget* w = launcher_window();
      auto* status = w != nullptr ? w->findChild<QLabel*>(QStringLiteral("status")) : nullptr;
      return status != nullptr ? status->text().toStdString() : std::string("<none>");
    });
  }
};

TEST_F(LegacyWindowTest, WithoutANotificationAreaTheWindowShowsAndItsCloseBoxIsTheExitRequest) {
  set_state([](launcher::LauncherState& s) { s.active_sessions.push_back({"s-1", store::parse_device_id("123456789"), "Connecting"}); });
  const bool returned = run([&] {
    ASSERT_TRUE(wait_until([&] { return window_visible(); }));
    EXPECT_TRUE(wait_until([&] { return opens == 1; }));  // the page opens at start
    on_ui([] {
      QWidget* w = launcher_window();
      EXPECT_EQ(w->size(), QSize(540, 210));
      EXPECT_FALSE(w->windowIcon().isNull());
      EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
      std::vector<std::pair<std::string, QRect>> controls;
      for (auto* label : w->findChildren<QLabel*>()) controls.emplace_back(label->text().toStdString(), label->geometry());
      for (auto* button : w->findChildren<QPushButton*>()) {
        controls.emplace_back(button->text().toStdString(), button->geometry());
      }
      EXPECT_EQ(controls, (std::vector<std::pair<std::string, QRect>>{
                              {std::string(kWindowMessage), QRect(18, 18, 500, 66)},
                              {"", QRect(18, 148, 500, 44)},
                              {"Open in browser", QRect(18, 95, 220, 34)},
                              {"Exit application", QRect(250, 95, 220, 34)},
                          }));
      if (const char* dir = std::getenv("LOOMVIEW_SCREENSHOT_DIR")) w->grab().save(QString(dir) + "/legacy-window.png");
    });
    post_ui([] { launcher_window()->close(); });
    // A session is open: the question, answered No, keeps everything running.
    ASSERT_TRUE(wait_until([&] { return on_ui([] { return find_top_level<QMessageBox>() != nullptr; }); }));
    on_ui([] {
      QMessageBox* box = find_top_level<QMessageBox>();
      EXPECT_EQ(box->windowTitle().toStdString(), kExitCaption);
      EXPECT_EQ(box->text().toStdString(), kExitQuestion);
      box->button(QMessageBox::No)->click();
    });
    ASSERT_TRUE(wait_until([&] { return on_ui([] { return find_top_level<QMessageBox>() == nullptr; }); }));
    EXPECT_TRUE(window_visible());
    // The reopen of a second start opens the page again.
    leases.reopen_running_application(lease.name);
    EXPECT_TRUE(wait_until([&] { return opens == 2; }));
    // Without sessions the close box quits at once.
    set_state([](launcher::LauncherState& s) { s.active_sessions.clear(); });
    post_ui([] { launcher_window()->close(); });
  });
  EXPECT_TRUE(returned);
}

TEST_F(LegacyWindowTest, APickerAnsweredByTheUserQueuesItsAction) {
  testing::TempDir temp;
  std::filesystem::create_directories(temp / "recordings" / "chosen");
  set_state([&](launcher::LauncherState& s) {
    s.authenticated = true;
    s.recording_directory = (temp / "recordings").string();
    s.hosting = true;  // the stop signal ends it all the same, without the question
  });
  const std::string chosen = (temp / "recordings" / "chosen").string();
  std::optional<launcher::Action> queued;
  const bool returned = run([&] {
    ASSERT_TRUE(wait_until([&] { return window_visible(); }));
    ASSERT_EQ(natives.sender.try_send(web_ui::NativeRequest::choose_recording_folder), TrySend::sent);
    ASSERT_TRUE(wait_until([&] {
      return on_ui([] { return find_top_level<QFileDialog>(QString::fromUtf8(kFolderPickerTitle.data())) != nullptr; });
    }));
    // While the picker is open the next request is taken and dropped.
    ASSERT_TRUE(wait_until([&] { return natives.sender.try_send(web_ui::NativeRequest::view_recordings) == TrySend::sent; }));
    ASSERT_TRUE(wait_until([&] { return natives.sender.size() == 0; }));
    EXPECT_EQ(desktop.run({"xdotool", "search", "--sync", "--name", std::string(kFolderPickerTitle), "windowactivate",
                           "--sync"}),
              0);
    EXPECT_EQ(desktop.run({"xdotool", "key", "--delay", "50", "ctrl+a"}), 0);
    EXPECT_EQ(desktop.run({"xdotool", "type", "--delay", "30", chosen}), 0);
    EXPECT_EQ(desktop.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(wait_until([&] {
      queued = queue.receiver.try_receive();
      return queued.has_value();
    }));
    EXPECT_TRUE(on_ui([] { return find_top_level<QFileDialog>() == nullptr; }));
    stop_by_signal();
  });
  EXPECT_TRUE(returned);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->action, "recording_folder");
  EXPECT_EQ(queued->notes, chosen);
  EXPECT_FALSE(queue.receiver.try_receive());  // the dropped request queued nothing
}

TEST_F(LegacyWindowTest, WithATrayTheWindowStaysHiddenUntilTheBrowserFailsOrTheTrayGoes) {
  ASSERT_TRUE(desktop.start_tray());
  const bool returned = run([&] {
    ASSERT_TRUE(wait_until([&] { return opens == 1; }));
    std::this_thread::sleep_for(300ms);  // a tick or more after the open's answer
    EXPECT_FALSE(window_visible());
    EXPECT_TRUE(on_ui([] { return launcher_window() != nullptr; }));
    if (const char* dir = std::getenv("LOOMVIEW_SCREENSHOT_DIR")) {
      desktop.run({"import", "-window", "root", "-crop", "200x40+1080+0", std::string(dir) + "/tray.png"});
    }

    // A double-click on the icon opens the page.
    const std::string icon = on_ui([] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QStringLiteral("QSystemTrayIconSys")) return std::to_string(w->winId());
      }
      return std::string();
    });
    ASSERT_FALSE(icon.empty()) << "no XEmbed icon";
    EXPECT_EQ(desktop.run({"xdotool", "mousemove", "--window", icon, "8", "8", "click", "--repeat", "2", "--delay", "80", "1"}),
              0);
    EXPECT_TRUE(wait_until([&] { return opens == 2; }));

    // A browser that cannot be started brings the window forward with the status text.
    open_ok = false;
    leases.reopen_running_application(lease.name);
    ASSERT_TRUE(wait_until([&] { return window_visible(); }));
    EXPECT_EQ(status_text(), kBrowserFailure);
    // With the tray its close box hides it again.
    on_ui([] { launcher_window()->close(); });
    ASSERT_TRUE(wait_until([&] { return !window_visible(); }));

    // The notification area goes away for good: the window shows.
    desktop.stop_tray();
    ASSERT_TRUE(wait_until([&] { return window_visible(); }));
    stop_by_signal();
  });
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace loomview::launcher_window::qt
