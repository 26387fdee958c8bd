/*
 * Builds the launcher's fallback window and runs the Qt loop until something quits it. Buttons,
 * close box, tray commands, page requests and reopen requests all end up in one LauncherTick,
 * which decides and acts back through the surface class here. Widgets are touched on the window's
 * thread only: the browser opener and the reopen listener post their calls through the mailbox.
 * The locals of the build function refer to each other, so their order of creation and teardown
 * matters.
 */
#include "launcher_window/qt/legacy_window.h"

#include "common/error.h"
#include "common/log.h"
#include "launcher_window/launcher_tick.h"
#include "launcher_window/qt/legacy_tray.h"
#include "web_ui/launcher_page.h"
#include "web_ui/ui_assets.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <mutex>
#include <thread>

namespace loomview::launcher_window::qt {

namespace {

constexpr std::string_view kLogTarget = "loomview_launcher_window::legacy_window";
// Tray commands and page requests are polled, so they can wait about this long before they are
// seen.
constexpr int kTickMs = 200;

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Every size in the icon file.
QIcon program_icon() {
  QIcon icon;
  const auto bytes = web_ui::find_ui_asset("favicon.ico");
  if (!bytes) return icon;
  // fromRawData does not copy: the asset's bytes must stay in place while the reader runs. The
  // pixmaps hold their own pixels, so the returned icon no longer needs them.
  QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ico");
  do {
    QImage image = reader.read();
    // An image that cannot be decoded is skipped and the other sizes are still tried.
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  } while (reader.jumpToNextImage());
  return icon;
}

// Calls from other threads (the browser opener, the reopen listener) to the window's thread. Once
// closed, later calls are dropped; a call queued before is dropped with its target.
class Mailbox {
 public:
  explicit Mailbox(QObject* target) : target_(target) {}
  void post(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    // Posted under the lock, so close() cannot finish between the null check and the use of the
    // target.
    if (target_ != nullptr) QMetaObject::invokeMethod(target_, std::move(call), Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* target_;
};

class LegacyWindowWidget final : public QWidget {
 public:
  std::function<void()> on_close;

 protected:
  // Ignoring the event keeps Qt from hiding the window itself. The close box is only a request,
  // and the model behind on_close decides whether to hide, ask or quit.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (on_close) on_close();
  }
};

// Carries out what LauncherTick asks for. It holds references to the window, the status label and
// the tray pointer, all owned by build_legacy_launcher_window, so it must not be used after that
// function's teardown.
class QtLauncherSurface final : public LauncherSurface {
 public:
  QtLauncherSurface(LegacyWindowWidget& window, QLabel& status, std::unique_ptr<LegacyTray>& tray,
                    std::function<bool()> open_page, std::shared_ptr<Mailbox> mailbox,
                    std::function<void(bool)> on_opened)
      : window_(window),
        status_(status),
        tray_(tray),
        open_page_(std::move(open_page)),
        mailbox_(std::move(mailbox)),
        on_opened_(std::move(on_opened)) {}

  // Set once the loop has been told to end. From then on no box or picker is opened, and the
  // result of one that was open is discarded.
  bool quitting = false;

  // The detached thread works on copies only, since it may still be waiting for the browser when
  // the window is gone. It never calls on_opened_ itself; the mailbox runs that on the window's
  // thread or drops it.
  void start_browser_open() override {
    // The opener may wait for the browser; its answer comes back as a queued call.
    std::thread([open = open_page_, mailbox = mailbox_, done = on_opened_] {
      // Stays false when the opener throws, so a logged exception reaches the model as a failed
      // open.
      bool ok = false;
      try {
        ok = open();
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "opening the page failed: {}", e.what());
      }
      mailbox->post([done, ok] { done(ok); });
    }).detach();
  }
  void show_window() override {
    window_.show();
    window_.raise();
    window_.activateWindow();
  }
  void hide_window() override { window_.hide(); }
  void set_status_text(std::string_view text) override { status_.setText(qtext(text)); }
  // Resets the caller's own pointer, which the timer handler tests on every tick, so presence
  // checks stop with the icon.
  void remove_tray() override { tray_.reset(); }
  bool ask_exit() override {
    if (quitting) return false;
    QMessageBox box(QMessageBox::Question, qtext(kExitCaption), qtext(kExitQuestion),
                    QMessageBox::Yes | QMessageBox::No, &window_);
    box.setTextFormat(Qt::PlainText);
    // Runs a nested loop in which ticks and posted calls go on, so the model can be entered again
    // before the answer is back. Only Yes counts as consent.
    return box.exec() == QMessageBox::Yes;
  }
  void quit() override {
    // Set before the exit call, which also ends the nested loop of an open box or picker; the code
    // returning from there must already see it.
    quitting = true;
    QApplication::exit(0);
  }
  std::optional<std::string> choose_folder(std::string_view title, const std::string& start) override {
    QFileDialog dialog(&window_, qtext(title), QString::fromStdString(start));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    return run_dialog(dialog);
  }
  std::optional<std::string> choose_file(std::string_view title, const std::string& start, std::string_view filter_name,
                                         std::string_view extension) override {
    QFileDialog dialog(&window_, qtext(title), QString::fromStdString(start));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Qt's filter syntax: the name "Video" with the extension "mp4" gives "Video (*.mp4)".
    dialog.setNameFilter(qtext(filter_name) + QStringLiteral(" (*.") + qtext(extension) + QStringLiteral(")"));
    return run_dialog(dialog);
  }

 private:
  std::optional<std::string> run_dialog(QFileDialog& dialog) {
    if (quitting) return std::nullopt;
    // Qt's own dialog: the same everywhere, and it needs no desktop portal.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // quitting is tested again because quit() may have run while the dialog was open.
    if (dialog.exec() != QDialog::Accepted || quitting) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front().toStdString();
  }

  LegacyWindowWidget& window_;
  QLabel& status_;
  std::unique_ptr<LegacyTray>& tray_;
  std::function<bool()> open_page_;
  std::shared_ptr<Mailbox> mailbox_;
  std::function<void(bool)> on_opened_;
};

}  // namespace

std::string legacy_window_title() { return "Zelvan Loomview " + std::string(web_ui::kAppVersion) + " - Legacy"; }

std::string tray_tip() { return "Zelvan Loomview " + std::string(web_ui::kAppVersion) + " \u2014 double-click to open"; }

void build_legacy_launcher_window(LegacyWindowContext context) {
  // These three are required and are checked before any Qt object is made. The other fields may be
  // absent: no page activity counts as no active page, no request receiver as no requests, a
  // negative stop_fd as no stop signal.
  if (!context.open_page || context.leases == nullptr || context.lease == nullptr) {
    throw Error("The launcher window needs an opener and the lease");
  }
  // Declared first and so destroyed last: widgets, icon and timer must be gone before the
  // application object.
  std::unique_ptr<QApplication> own_app;
  if (QApplication::instance() == nullptr) {
    // Static because Qt keeps using argc and argv for as long as the application object lives.
    static int argc = 1;
    static char name[] = "loomview";
    static char* argv[] = {name, nullptr};
    own_app = std::make_unique<QApplication>(argc, argv);
  }
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
  QApplication::setFont(font);
  // The window may be hidden in favour of the tray; closing a picker, then the last visible
  // window, would otherwise end the loop.
  QApplication::setQuitOnLastWindowClosed(false);

  const QIcon icon = program_icon();
  auto window = std::make_unique<LegacyWindowWidget>();
  // CustomizeWindowHint switches off the default title-bar buttons, so only those listed appear.
  // There is no maximize button, in keeping with the fixed size.
  window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  window->setWindowTitle(QString::fromStdString(legacy_window_title()));
  window->setWindowIcon(icon);
  window->move(300, 300);
  window->setFixedSize(540, 210);
  // The labels and buttons are children of the window, which deletes them; the raw pointers are
  // good until window.reset().
  auto* label = new QLabel(qtext(kWindowMessage), window.get());
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setGeometry(18, 18, 500, 66);
  auto* open_button = new QPushButton(qtext(kOpenButtonText), window.get());
  open_button->setGeometry(18, 95, 220, 34);
  auto* exit_button = new QPushButton(qtext(kExitButtonText), window.get());
  exit_button->setGeometry(250, 95, 220, 34);
  auto* status = new QLabel(window.get());
  status->setWordWrap(true);
  status->setTextFormat(Qt::PlainText);
  status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  status->setGeometry(18, 148, 500, 44);
  // The window tests look the label up by this name.
  status->setObjectName(QStringLiteral("status"));

  // Declared before the tray, which keeps a reference to it.
  TrayCommands tray_commands;
  std::unique_ptr<LegacyTray> tray = LegacyTray::create(icon, tray_commands);
  if (!tray) log::info(kLogTarget, "no notification area: the window stays shown");

  // Shared, because an opener thread can outlive this call and still post.
  auto mailbox = std::make_shared<Mailbox>(window.get());
  // The surface's callback needs the model and the model needs the surface, so the pointer comes
  // first and is filled below. The callback reads it only when a queued call runs, which is after
  // that.
  std::unique_ptr<LauncherTick> model;
  QtLauncherSurface surface(*window, *status, tray, context.open_page, mailbox,
                            [&model](bool ok) { model->browser_opened(ok); });
  Receiver<web_ui::NativeRequest>* natives = context.native_requests;
  model = std::make_unique<LauncherTick>(
      surface,
      TickSources{
          [handle = context.launcher] { return launcher::snapshot_launcher_state(handle); },
          [activity = context.page_activity] { return activity && web_ui::browser_page_active(*activity); },
          [handle = context.launcher](launcher::Action action) { launcher::submit_launcher_action(handle, std::move(action)); },
          [&tray_commands]() -> std::optional<TrayCommand> {
            if (tray_commands.empty()) return std::nullopt;
            const TrayCommand command = tray_commands.front();
            tray_commands.pop_front();
            return command;
          },
          [natives]() -> std::optional<web_ui::NativeRequest> {
            return natives != nullptr ? natives->try_receive() : std::nullopt;
          },
      },
      tray != nullptr);

  QObject::connect(open_button, &QPushButton::clicked, [&model] { model->open_clicked(); });
  QObject::connect(exit_button, &QPushButton::clicked, [&model] { model->exit_clicked(); });
  window->on_close = [&model] { model->close_requested(); };
  // Armed again first on every tick: Qt does not fire a timer while its own handler runs, and a
  // tick may open a box or picker whose loop must see the ticks go on.
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    timer.start(kTickMs);
    // Before the model's tick, so that a tray_lost queued here is already waiting when the tick
    // looks for commands.
    if (tray) tray->check_presence();
    model->tick();
    if (context.on_tick) context.on_tick();
  });
  timer.start(kTickMs);

  // The stop signals end the loop without the exit question.
  std::unique_ptr<QSocketNotifier> stop;
  if (context.stop_fd >= 0) {
    stop = std::make_unique<QSocketNotifier>(context.stop_fd, QSocketNotifier::Read);
    QObject::connect(stop.get(), &QSocketNotifier::activated, [&surface, &stop] {
      // Nothing here reads the descriptor, so it stays readable and the notifier would fire again
      // and again.
      stop->setEnabled(false);
      surface.quit();
    });
  }

  // The callback may come on another thread, so it only posts; the model is touched when the
  // window's thread runs the queued call.
  std::unique_ptr<platform::LeaseHold> registration = context.leases->register_application_window(
      *context.lease, [mailbox, &model] { mailbox->post([&model] { model->reopen_requested(); }); });

  // The page is opened at start as if the button had been clicked. The opener's answer is a queued
  // call, so it is handled once the loop runs.
  model->open_clicked();
  model->start();
  QApplication::exec();

  // The registration's thread is joined first, so nothing posts into a window that is going.
  registration.reset();
  // An opener thread may still finish later; its answer is dropped from here on. Calls already
  // queued go with the window below, so none reaches the model after it is destroyed.
  mailbox->close();
  timer.stop();
  stop.reset();
  tray.reset();
  window.reset();
}

}  // namespace loomview::launcher_window::qt
