/*
 * Shows the remote picture in a Qt window and turns what the user does there into state that a
 * caller polls. Pictures are copied into an image which the framebuffer widget keeps and repaints;
 * menu choices wait in one pending slot, and closing only clears a flag. Keys, wheel movement and
 * focus loss take another path: an event filter on the framebuffer records them in a state object
 * shared with the KeyboardCapture handed out. All of it relies on the main thread's event loop
 * running between polls.
 */
#include "controller/viewer_window_qt.h"

#include "controller/evdev_hid_map.h"
#include "controller/viewer_geometry.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>

#include <cstring>

namespace loomview::controller {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Pixels are 0x00RRGGBB; the toolkit's 32-bit RGB format wants the top byte set.
QImage to_image(const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height) {
  // The image owns its pixels, so the caller may reuse its buffer once this returns. A zero width
  // or height gives a null image, which paintEvent shows as plain black.
  QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are addressed through scanLine because the image decides its own row stride, while the
    // input is packed at exactly width pixels per row.
    auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(static_cast<int>(y)));
    const std::uint32_t* in = pixels + std::size_t{y} * width;
    // For example 0x00123456 becomes 0xFF123456.
    for (std::uint32_t x = 0; x < width; ++x) out[x] = in[x] | 0xFF000000u;
  }
  return image;
}

// Sees the framebuffer's events before the widget does. It shares ownership of the state, so
// recording stays valid whichever of the filter and the capture goes first.
class KeyboardEventFilter final : public QObject {
 public:
  KeyboardEventFilter(QObject* parent, KeyCapturePtr state) : QObject(parent), state_(std::move(state)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool down = event->type() == QEvent::KeyPress;
        // The toolkit marks the releases between auto-repeated presses; the key stays down.
        if (!down && key->isAutoRepeat()) break;
        // Keys are identified by their physical position, not by the character they produce, so
        // the local keyboard layout plays no part. A key code without a HID usage is not recorded.
        if (auto usage = hid_usage_from_x_keycode(key->nativeScanCode())) {
          // The last argument is true only for a press that the toolkit repeats while the key is
          // held.
          state_->record_key(*usage, down, down && key->isAutoRepeat());
        }
        break;
      }
      case QEvent::Wheel: {
        const QPoint delta = static_cast<QWheelEvent*>(event)->angleDelta();
        // Angle deltas count eighths of a degree, so one notch of a common wheel is 120; finer
        // devices send smaller steps.
        state_->record_wheel(delta.x(), delta.y());
        break;
      }
      case QEvent::FocusOut:
        // Once focus is gone, the releases of keys still held go elsewhere and never arrive here.
        state_->record_focus_loss();
        break;
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        state_->record_pointer_event();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  KeyCapturePtr state_;
};

}  // namespace

// Tracking delivers moves with no button held, which the stored pointer position depends on. The
// opaque attribute stops Qt from clearing the background, so paintEvent has to cover the whole
// widget itself.
FramebufferWidget::FramebufferWidget(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
}

void FramebufferWidget::show_image(QImage image, bool fitted) {
  image_ = std::move(image);
  fitted_ = fitted;
  // Drawn now, in the pass that presents it: a posted update waited behind the loop's other
  // events, 1-10 ms more on a loaded machine.
  repaint();
}

void FramebufferWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!fitted_) {
    // The buffer was made for the client size of an earlier moment; if the widget has grown since,
    // the rest must still be painted.
    painter.fillRect(rect(), Qt::black);
    painter.drawImage(QPoint(0, 0), image_);
    return;
  }
  painter.fillRect(rect(), Qt::black);
  // Nothing has been presented yet, and there is no picture size to fit.
  if (image_.isNull()) return;
  const FitRect r = aspect_fit_rect(static_cast<std::uint32_t>(width()), static_cast<std::uint32_t>(height()),
                                    static_cast<std::uint32_t>(image_.width()),
                                    static_cast<std::uint32_t>(image_.height()));
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                          static_cast<int>(r.height)),
                    image_);
}

// Notes the pointer position, then passes the event on to the normal handling.
bool FramebufferWidget::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      pointer_ = static_cast<QMouseEvent*>(event)->position().toPoint();
      break;
    case QEvent::Enter:
      pointer_ = static_cast<QEnterEvent*>(event)->position().toPoint();
      break;
    case QEvent::Leave:
      pointer_.reset();
      break;
    case QEvent::Resize:
    case QEvent::Show:
      // The widget moved under a pointer that may not have moved: ask once.
      pointer_ = mapFromGlobal(QCursor::pos());
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

// Tab belongs to the remote computer, not to focus navigation.
bool FramebufferWidget::focusNextPrevChild(bool) { return false; }

// The framebuffer is a child of the window, which deletes it. The control menu is added before the
// menu bar is measured, since an empty bar would give a wrong height: a client area of 1280 by 720
// under a 22 pixel bar needs a window of 1280 by 742.
QtViewerWindow::QtViewerWindow(const std::string& title, PixelSize client_size, const Menu& control_menu)
    : framebuffer_(new FramebufferWidget(this)) {
  setWindowTitle(QString::fromStdString(title));
  setCentralWidget(framebuffer_);
  add_menu(control_menu);
  framebuffer_->setMinimumSize(1, 1);
  const int menu_height = menuBar()->sizeHint().height();
  resize(static_cast<int>(client_size.width), static_cast<int>(client_size.height) + menu_height);
}

QMenu* QtViewerWindow::add_menu(const Menu& menu) {
  QMenu* qmenu = menuBar()->addMenu(qs(menu.title));
  for (const auto& item : menu.items) {
    if (item.separator()) {
      qmenu->addSeparator();
      continue;
    }
    QAction* action = qmenu->addAction(qs(item.text));
    action->setEnabled(item.enabled);
    const int id = item.id;
    // The id is captured by value because the menu description may be gone when the action fires.
    // A second choice before take_command replaces the first.
    QObject::connect(action, &QAction::triggered, this, [this, id] { pending_ = id; });
  }
  return qmenu;
}

void QtViewerWindow::set_files_menu(const Menu& menu) {
  if (files_menu_ != nullptr) {
    menuBar()->removeAction(files_menu_->menuAction());
    // Deletion waits for the event loop, since this may run while an action of the old menu is
    // still being delivered. A command already chosen from it stays pending.
    files_menu_->deleteLater();
  }
  files_menu_ = add_menu(menu);
}

bool QtViewerWindow::is_active() const { return QApplication::activeWindow() == this; }

std::optional<int> QtViewerWindow::take_command() {
  auto out = pending_;
  pending_.reset();
  return out;
}

// Measures the framebuffer alone, so the menu bar is not counted.
PixelSize QtViewerWindow::client_size() const {
  return {static_cast<std::uint32_t>(std::max(0, framebuffer_->width())),
          static_cast<std::uint32_t>(std::max(0, framebuffer_->height()))};
}

std::optional<WindowPoint> QtViewerWindow::pointer_position() const {
  const std::optional<QPoint> p = framebuffer_->pointer();
  // While a button is held the widget keeps getting moves from outside its area, and the position
  // asked for after a resize may lie outside too; both count as no pointer.
  if (!p || !framebuffer_->rect().contains(*p)) return std::nullopt;
  return WindowPoint{static_cast<float>(p->x()), static_cast<float>(p->y())};
}

MouseButtons QtViewerWindow::mouse_buttons() const {
  // This is the state as of the events handled so far, for the whole application.
  const Qt::MouseButtons b = QGuiApplication::mouseButtons();
  return {b.testFlag(Qt::LeftButton), b.testFlag(Qt::RightButton), b.testFlag(Qt::MiddleButton)};
}

// A saved geometry means the window is full screen; it and fullscreen_ change together here and
// nowhere else.
void QtViewerWindow::toggle_fullscreen() {
  if (saved_geometry_) {
    showNormal();
    menuBar()->show();
    setGeometry(*saved_geometry_);
    saved_geometry_.reset();
  } else {
    // Must be read before the menu bar is hidden and the window grows, or the way back would
    // restore the full-screen placement.
    saved_geometry_ = geometry();
    menuBar()->hide();
    const QRect monitor = screen() != nullptr ? screen()->geometry() : QRect();
    showFullScreen();
    // Without a window manager nothing else would cover the monitor.
    if (!monitor.isEmpty()) setGeometry(monitor);
  }
  fullscreen_ = !fullscreen_;
}

// The picture must hold at least width times height pixels; to_image does not check.
void QtViewerWindow::present_fitted(const RemotePicture& picture) {
  framebuffer_->show_image(to_image(picture.pixels.data(), picture.width, picture.height), true);
}

void QtViewerWindow::present_client_buffer(const std::vector<std::uint32_t>& pixels, PixelSize size) {
  framebuffer_->show_image(to_image(pixels.data(), size.width, size.height), false);
}

// The widget keeps the last image and redraws it when Qt asks, so there is nothing to do.
void QtViewerWindow::refresh() {}

void QtViewerWindow::show_information(std::string_view title, std::string_view text) {
  QMessageBox::information(nullptr, qs(title), qs(text), QMessageBox::Ok);
}

bool QtViewerWindow::ask_yes_no(std::string_view title, std::string_view text) {
  // Closing the box without an answer counts as no.
  return QMessageBox::question(nullptr, qs(title), qs(text), QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::filesystem::path> QtViewerWindow::choose_file(std::string_view title) {
  const QString chosen = QFileDialog::getOpenFileName(nullptr, qs(title));
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

std::optional<std::filesystem::path> QtViewerWindow::choose_folder(std::string_view title) {
  const QString chosen = QFileDialog::getExistingDirectory(nullptr, qs(title));
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

// The window object outlives its closing; the caller learns of it through is_open.
void QtViewerWindow::closeEvent(QCloseEvent* event) {
  open_ = false;
  event->accept();
}

KeyboardCapture install_window_keyboard_handler(QtViewerWindow& window) {
  auto state = std::make_shared<KeyCaptureState>();
  // The window owns the filter as its child, so the returned capture holds no ownership of it.
  auto* filter = new KeyboardEventFilter(&window, state);
  window.framebuffer()->installEventFilter(filter);
  return KeyboardCapture(filter, window.framebuffer(), std::move(state));
}

// Only detaches the filter, which lives on until the window goes. What was recorded stays readable
// through the capture's state.
void remove_keyboard_subclass(KeyboardCapture& capture) {
  if (capture.target() != nullptr && capture.filter() != nullptr) {
    capture.target()->removeEventFilter(capture.filter());
  }
}

}  // namespace loomview::controller
