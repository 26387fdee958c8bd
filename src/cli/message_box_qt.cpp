/*
 * Shows a message in a Qt box where a desktop can be reached and on standard error otherwise.
 * QtMessageBoxes uses the application that is already running, or builds one for the length of a
 * single call. Either way the platform that Qt settled on decides between the box and the
 * fallback.
 */
#include "cli/message_box_qt.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace loomview::cli {
namespace {

// A variable set to the empty string counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

class StderrMessageBoxes final : public platform::MessageBoxes {
 public:
  void show_information(const std::string& title, const std::string& text) override {
    const std::string line = title + ": " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
};

void quiet_handler(QtMsgType, const QMessageLogContext&, const QString&) {}

bool on_a_display() {
  const QString name = QGuiApplication::platformName();
  return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

class QtMessageBoxes final : public platform::MessageBoxes {
 public:
  void show_information(const std::string& title, const std::string& text) override {
    if (QApplication::instance() != nullptr) {
      if (on_a_display()) {
        show(title, text);
      } else {
        fallback_.show_information(title, text);
      }
      return;
    }
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
      fallback_.show_information(title, text);
      return;
    }
    // The offscreen platform is the last resort so that an unreachable display ends here
    // instead of aborting the process; it then means "no desktop".
    std::string platforms;
    // With both variables set the list is "wayland;xcb;offscreen", and Qt tries its entries in
    // that order.
    if (env_set("WAYLAND_DISPLAY")) platforms += "wayland;";
    if (env_set("DISPLAY")) platforms += "xcb;";
    platforms += "offscreen";
    static char arg0[] = "loomview";
    static char arg1[] = "-platform";
    static std::string arg2;
    arg2 = platforms;
    static char* argv[] = {arg0, arg1, arg2.data(), nullptr};
    static int argc = 3;
    // Platforms that fail to load make Qt write warnings; they are dropped only while the
    // application starts, then the earlier handler is back.
    auto previous = qInstallMessageHandler(quiet_handler);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    if (on_a_display()) {
      show(title, text);
    } else {
      fallback_.show_information(title, text);
    }
  }

 private:
  static void show(const std::string& title, const std::string& text) {
    // Runs its own event loop and returns once the box is closed, so an application local to the
    // caller lives as long as the box.
    QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text),
                             QMessageBox::Ok);
  }

  StderrMessageBoxes fallback_;
};

}  // namespace

std::unique_ptr<platform::MessageBoxes> make_desktop_message_boxes() { return std::make_unique<QtMessageBoxes>(); }

std::unique_ptr<platform::MessageBoxes> make_stderr_message_boxes() {
  return std::make_unique<StderrMessageBoxes>();
}

}  // namespace loomview::cli
