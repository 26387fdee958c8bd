#include "controller/viewer_run.h"

#include "clipboard/clipboard_worker.h"
#include "common/error.h"
#include "common/log.h"
#include "controller/menu_model.h"
#include "controller/session_loop.h"
#include "controller/viewer_window_qt.h"
#include "transport/frame_pumps.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace loomview::controller {
namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// One application for the process, created on first use on the main thread and kept.
void ensure_application() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) return;
  if (QCoreApplication::instance() != nullptr) {
    throw Error("Cannot create viewer window: another kind of application object exists");
  }
  const bool explicit_platform = env_set("QT_QPA_PLATFORM");
  if (!explicit_platform && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    throw Error("Cannot create viewer window: no display is available (DISPLAY is not set)");
  }
  static char arg0[] = "loomview";
  static char arg1[] = "-platform";
  static std::string platforms;
  platforms.clear();
  if (env_set("WAYLAND_DISPLAY")) platforms += "wayland;";
  if (env_set("DISPLAY")) platforms += "xcb;";
  // The last resort keeps an unreachable display from aborting the process; it is refused below.
  platforms += "offscreen";
  static char* argv[] = {arg0, arg1, nullptr, nullptr};
  static int argc = 3;
  argv[2] = platforms.data();
  if (explicit_platform) argc = 1;
  auto* app = new QApplication(argc, argv);  // lives as long as the process
  QApplication::setQuitOnLastWindowClosed(false);
  if (!explicit_platform && QGuiApplication::platformName() == QLatin1String("offscreen")) {
    (void)app;
    throw Error("Cannot create viewer window: cannot open the display");
  }
}

std::optional<PixelSize> work_area() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QRect r = screen->availableGeometry();
  if (r.width() < 1 || r.height() < 1) return std::nullopt;
  return PixelSize{static_cast<std::uint32_t>(r.width()), static_cast<std::uint32_t>(r.height())};
}

// The primary display's size, none when unknown.
std::optional<PixelSize> system_metric() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QSize s = screen->size();
  if (s.width() < 1 || s.height() < 1) return std::nullopt;
  return PixelSize{static_cast<std::uint32_t>(s.width()), static_cast<std::uint32_t>(s.height())};
}

// Runs the loop's passes from the event loop: one pass, then 16 ms, until the session ends.
void drive(SessionLoop& loop) {
  QEventLoop events;
  QTimer timer;
  timer.setSingleShot(true);
  std::exception_ptr error;
  QObject::connect(&timer, &QTimer::timeout, &events, [&] {
    try {
      if (loop.pass() == PassOutcome::ended) {
        events.quit();
        return;
      }
    } catch (...) {
      error = std::current_exception();
      events.quit();
      return;
    }
    timer.start(kPassInterval);
  });
  timer.start(0);
  events.exec();
  if (error) std::rethrow_exception(error);
}

}  // namespace

ViewerWindowResult run_viewer_window(ViewerWindowSetup setup) {
  ViewerWindowResult result;
  std::unique_ptr<QtViewerWindow> window;
  KeyboardCapture capture;
  clipboard::ClipboardWorker clipboard_worker;
  auto remote_closed = std::make_shared<std::atomic<bool>>(false);
  OneShot reader_stop;
  bool reader_started = false;
  try {
    ensure_application();
    const char* label = std::getenv(kViewerLabelEnv);
    const std::string title = label != nullptr ? std::string(label) : setup.address;
    const char* platform = std::getenv(kRemotePlatformEnv);
    const bool phone_layout = platform != nullptr && std::string(platform) == kPhonePlatform;

    const auto size = initial_viewer_size(static_cast<std::uint32_t>(setup.first_frame.width),
                                          static_cast<std::uint32_t>(setup.first_frame.height), work_area());
    window = std::make_unique<QtViewerWindow>(title, size,
                                              build_viewer_control_menu(setup.grants, phone_layout, std::nullopt));
    window->show();
    window->activateWindow();
    window->framebuffer()->setFocus();
    capture = install_window_keyboard_handler(*window);

    auto focus = std::make_shared<std::atomic<bool>>(false);
    clipboard_worker = clipboard::start_viewer_clipboard(setup.outgoing, focus);

    auto video = make_channel<proto::VideoPacket>(transport::kScreenChannelCapacity);
    auto events = make_channel<transport::SessionEvent>(transport::kEventChannelCapacity);
    reader_started = true;
    boost::asio::co_spawn(setup.executor,
                          run_stoppable(transport::framed_reader_task(setup.stream, remote_closed,
                                                                      std::move(video.sender),
                                                                      std::move(events.sender)),
                                        reader_stop),
                          [done = result.reader_done](std::exception_ptr) { done.fire(); });

    SessionLoopParts parts;
    parts.grants = setup.grants;
    parts.phone_layout = phone_layout;
    parts.window = window.get();
    parts.keys = capture.state();
    parts.outgoing = setup.outgoing;
    parts.video = std::move(video.receiver);
    parts.events = std::move(events.receiver);
    parts.clipboard = clipboard_worker;
    parts.clipboard_focus = focus;
    parts.decoder = std::move(setup.decoder);
    SessionLoop loop(std::move(parts), setup.first_frame, system_metric());
    drive(loop);
    result.remote_closed = remote_closed->load();
    loop.release_everything();
  } catch (...) {
    result.error = std::current_exception();
  }
  // The worker ends with its last handle; the loop's copy went with the loop.
  clipboard_worker = {};
  reader_stop.fire();
  if (!reader_started) result.reader_done.fire();
  remove_keyboard_subclass(capture);
  if (window) window->close();
  window.reset();
  return result;
}

}  // namespace loomview::controller
