#pragma once

// The viewer window on Qt Widgets: a main window with the Control and Files menus over a
// framebuffer widget that draws the remote picture.

#include "controller/keyboard_capture.h"
#include "controller/menu_model.h"
#include "controller/viewer_window.h"

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>
#include <string>

class QMenu;

namespace loomview::controller {

class FramebufferWidget final : public QWidget {
 public:
  explicit FramebufferWidget(QWidget* parent);
  // fitted: scale into the aspect-fit rectangle; else draw 1:1 at the top left.
  void show_image(QImage image, bool fitted);
  // The pointer in the widget's pixels as its last pointer message (or a resize) left it; none
  // once it has left. Kept from the messages so that reading it asks the display nothing: a query
  // is a round trip to the X server, which sat on the path of every picture the loop presents.
  std::optional<QPoint> pointer() const { return pointer_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  QImage image_;
  bool fitted_ = true;
  std::optional<QPoint> pointer_;
};

class QtViewerWindow final : public QMainWindow, public ViewerWindow {
 public:
  QtViewerWindow(const std::string& title, PixelSize client_size, const Menu& control_menu);

  FramebufferWidget* framebuffer() const { return framebuffer_; }

  bool is_open() const override { return open_; }
  bool is_active() const override;
  std::optional<int> take_command() override;
  PixelSize client_size() const override;
  std::optional<WindowPoint> pointer_position() const override;
  MouseButtons mouse_buttons() const override;
  bool fullscreen() const override { return fullscreen_; }
  void toggle_fullscreen() override;
  void present_fitted(const RemotePicture& picture) override;
  void present_client_buffer(const std::vector<std::uint32_t>& pixels, PixelSize size) override;
  void refresh() override;
  void set_files_menu(const Menu& menu) override;
  void show_information(std::string_view title, std::string_view text) override;
  bool ask_yes_no(std::string_view title, std::string_view text) override;
  std::optional<std::filesystem::path> choose_file(std::string_view title) override;
  std::optional<std::filesystem::path> choose_folder(std::string_view title) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QMenu* add_menu(const Menu& menu);

  FramebufferWidget* framebuffer_;
  QMenu* files_menu_ = nullptr;
  std::optional<int> pending_;
  bool open_ = true;
  bool fullscreen_ = false;
  std::optional<QRect> saved_geometry_;  // the framed placement while full screen
};

// The window's keyboard capture: an event filter on the framebuffer that records key messages,
// wheel movement and focus loss into the shared state, tells it of pointer messages, and lets
// every event through.
class KeyboardCapture {
 public:
  KeyboardCapture() = default;
  KeyboardCapture(QObject* filter, QWidget* target, KeyCapturePtr state)
      : filter_(filter), target_(target), state_(std::move(state)) {}
  const KeyCapturePtr& state() const { return state_; }
  QObject* filter() const { return filter_.data(); }
  QWidget* target() const { return target_.data(); }

 private:
  // Both go with the window; the removal after that is harmless.
  QPointer<QObject> filter_;
  QPointer<QWidget> target_;
  KeyCapturePtr state_;
};

KeyboardCapture install_window_keyboard_handler(QtViewerWindow& window);
void remove_keyboard_subclass(KeyboardCapture& capture);

}  // namespace loomview::controller
