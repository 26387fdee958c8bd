// The `file-window` process: the session URL from standard input, then the engine, the input
// reader and the window.

#include "file_window/qt/file_window_start.h"

#include "common/error.h"
#include "file_window/file_manager_client.h"
#include "file_window/file_window_commands.h"
#include "file_window/qt/file_window_qt.h"
#include "platform/child_process.h"
#include "platform/display_check.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>

#include <thread>

namespace loomview::file_window::qt {

namespace {

// One line of standard input, read a byte at a time so that nothing after it is taken from the
// reader thread that follows.
std::string read_url_line() {
  std::string line;
  char ch = 0;
  for (;;) {
    std::size_t n = 0;
    try {
      n = platform::read_some(0, {&ch, 1});
    } catch (const Error& e) {
      throw Error(std::string("Cannot read the session URL: ") + e.message());
    }
    if (n == 0) break;
    if (ch == '\n') break;
    line.push_back(ch);
    if (line.size() > 4096) break;
  }
  return line;
}

}  // namespace

void build_file_transfer_window() {
  const file_window::FileSessionAddress address = file_window::parse_file_session_url(read_url_line());
  // Without a display the toolkit would end the process; say so instead.
  if (!platform::display_reachable()) throw Error("Cannot open display");
  file_window::init_file_manager_client();
  file_window::TransferEngineHandle engine = file_window::start_transfer_worker(address);
  std::thread([state = engine.state] { file_window::read_window_commands(state); }).detach();

  static char arg0[] = "loomview";
  static char* argv[] = {arg0, nullptr};
  static int argc = 1;
  QApplication app(argc, argv);
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
  QApplication::setFont(font);
  QApplication::setQuitOnLastWindowClosed(false);

  FileWindow window(std::move(engine));
  window.on_quit = [] { QApplication::exit(0); };
  if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
    const QRect area = screen->availableGeometry();
    const auto r = file_window::place_transfer_window({area.x(), area.y(), area.width(), area.height()});
    window.move(r.x, r.y);
    window.resize(r.width, r.height);
  }
  window.show();
  QApplication::exec();
}

}  // namespace loomview::file_window::qt
