#include "controller/viewer_run.h"

#include "clipboard/clipboard_worker.h"
#include "common/error.h"
#include "common/log.h"
#include "controller/menu_model.h"
#include "controller/session_loop.h"
#include "controller/viewer_window_qt.h"
#include "files/file_manager_actions.h"
#include "files/file_session.h"
#include "files/file_window_handle.h"
#include "transport/frame_pumps.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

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

// Ends the wait between two passes early: a key or pointer message of the window, a screen packet
// and a file message of the host are handled by the next pass at once instead of up to 16 ms later
// (a key waited for the pass that sends it and its echo for the pass that shows it; a file transfer
// moves one chunk per round trip and could not pass about 4 MiB/s).
class PassWaker {
 public:
  void attach(QTimer* timer) {
    std::lock_guard lock(mutex_);
    timer_ = timer;
  }
  // From any thread: the pending pass runs now (a pass under way is followed by one at once).
  void wake() {
    std::lock_guard lock(mutex_);
    if (timer_ == nullptr) return;
    QTimer* timer = timer_;
    QMetaObject::invokeMethod(
        timer, [timer] { if (timer->isActive()) timer->start(0); }, Qt::QueuedConnection);
  }

 private:
  std::mutex mutex_;
  QTimer* timer_ = nullptr;
};

// Hands the reader's messages to the loop and wakes the loop for each file message.
boost::asio::awaitable<void> forward_events(Receiver<transport::SessionEvent> from, Sender<transport::SessionEvent> to,
                                            std::shared_ptr<PassWaker> waker) {
  Receiver<transport::SessionEvent> in = std::move(from);
  Sender<transport::SessionEvent> out = std::move(to);
  for (;;) {
    std::optional<transport::SessionEvent> event = co_await in.async_receive();
    if (!event) break;
    const bool file = std::holds_alternative<proto::FileTransferMessage>(*event);
    if (!co_await out.async_send(std::move(*event))) break;
    if (file) waker->wake();
  }
}

// Runs the loop's passes from the event loop: one pass, then 16 ms or less (a wake ends the wait),
// until the session ends.
void drive(SessionLoop& loop, PassWaker& waker, std::chrono::milliseconds interval) {
  QEventLoop events;
  QTimer timer;
  timer.setSingleShot(true);
  waker.attach(&timer);
  struct Detach {
    PassWaker& waker;
    ~Detach() { waker.attach(nullptr); }
  } detach{waker};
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
    timer.start(interval);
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
  files::WorkerFileSessionPtr file_session;
  auto waker = std::make_shared<PassWaker>();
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
                                              build_viewer_control_menu(setup.grants, phone_layout, setup.route_label));
    window->show();
    window->activateWindow();
    window->framebuffer()->setFocus();
    capture = install_window_keyboard_handler(*window);
    capture.state()->set_on_record([waker] { waker->wake(); });

    auto focus = std::make_shared<std::atomic<bool>>(false);
    clipboard_worker = clipboard::start_viewer_clipboard(setup.outgoing, focus);
    const auto default_folder = files::default_local_folder(setup.file_transfer);
    file_session = files::start_file_session(setup.outgoing, setup.file_transfer, false);

    auto video = make_channel<proto::VideoPacket>(transport::kScreenChannelCapacity);
    auto received = make_channel<transport::SessionEvent>(transport::kEventChannelCapacity);
    auto events = make_channel<transport::SessionEvent>(transport::kEventChannelCapacity);
    reader_started = true;
    boost::asio::co_spawn(setup.executor,
                          run_stoppable(forward_events(std::move(received.receiver), std::move(events.sender), waker),
                                        reader_stop),
                          boost::asio::detached);
    boost::asio::co_spawn(setup.executor,
                          run_stoppable(transport::framed_reader_task(setup.stream, remote_closed,
                                                                      std::move(video.sender),
                                                                      std::move(received.sender),
                                                                      [waker] { waker->wake(); }),
                                        reader_stop),
                          [done = result.reader_done, waker](std::exception_ptr) {
                            done.fire();
                            // The pass that finds the reader gone ends the session.
                            waker->wake();
                          });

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
    parts.file_session = file_session;
    parts.files.queue = [file_session](files::FileCommand c) { files::queue_file_command(*file_session, std::move(c)); };
    parts.files.take_update = [file_session] { return files::take_file_session_update(*file_session); };
    parts.files.start_file_manager = [executor = setup.executor, default_folder, file_session] {
      return files::start_file_window_handle(executor, default_folder, file_session);
    };
    parts.decoder = std::move(setup.decoder);
    parts.stop = setup.stop;
    SessionLoop loop(std::move(parts), setup.first_frame, system_metric());
    drive(loop, *waker, setup.pass_interval);
    result.remote_closed = remote_closed->load();
    loop.release_everything();
    if (file_session) files::cancel_file_session(*file_session);
    loop.close_file_window();
  } catch (...) {
    result.error = std::current_exception();
  }
  // The file worker stops at its next check and deletes a part file; the clipboard worker ends with
  // its last handle (the loop's copies went with the loop).
  if (file_session) files::cancel_file_session(*file_session);
  file_session.reset();
  clipboard_worker = {};
  reader_stop.fire();
  if (!reader_started) result.reader_done.fire();
  remove_keyboard_subclass(capture);
  if (window) window->close();
  window.reset();
  return result;
}

}  // namespace loomview::controller
