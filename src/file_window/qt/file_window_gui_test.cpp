// The File Transfer window on an X server of this test program's own, against the scripted file
// service: as the `loomview file-window` process, and in this process where its controls can be
// read back while xdotool drives it.

#include "file_window/qt/file_window_qt.h"
#include "file_window/file_manager_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_file_service/fake_file_service.h"
#include "tests/support/private_x_server.h"
#include "tests/support/run_tool.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

namespace loomview::file_window::qt {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileService;

// One Xvfb for the whole program, started on first use and left to end with the process: the
// application object keeps its connection to the end.
const std::string* private_display() {
  static testing::PrivateXServer* server = new testing::PrivateXServer;
  // The start is tried once: if it fails, the empty result stays and later callers get null, which
  // makes their tests skip.
  static const std::optional<std::string> name = server->start("1280x800x24");
  return name ? &*name : nullptr;
}

int run_tool(const std::vector<std::string>& args) { return testing::run_tool(args).status; }

// ---- The process ---------------------------------------------------------------------------------

TEST(FileWindowProcess, RefusesABadSessionUrlWithItsTextAndStatusOne) {
  // The child inherits this environment, so without these two variables even the valid URL at the
  // end of the table must fail, at the display.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  FakeFileService fake;
  // The accepted token length is 64 characters; the row with substr(1) sends 63.
  const std::string token(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://127.0.0.1:5000/#" + token, "Invalid session URL"},
      {"http://127.0.0.1:5000/" + token, "Missing session token"},
      {"http://127.0.0.2:5000/#" + token, "Session must be localhost"},
      {"http://127.0.0.1:0/#" + token, "Session must be localhost"},
      {"http://127.0.0.1:5000/#" + token.substr(1), "Invalid session token"},
      {"", "Invalid session URL"},
      // A valid URL without a display: the toolkit is never started.
      {fake.session_url(), "Cannot open display"},
  };
  for (const auto& [url, text] : cases) {
    testing::ChildProcess child({LOOMVIEW_BINARY, "file-window"}, true);
    // The URL ends in CR LF here and in a bare LF in the next test, so both line endings are
    // covered. The empty row sends nothing but the line ending.
    child.write_stdin(url + "\r\n");
    child.close_stdin();
    const auto r = child.wait();
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_NE(r.err.find("Cannot open File Transfer: " + text + "\n"), std::string::npos) << url << "\n" << r.err;
    // Errors go to the error stream alone, as standard output carries the ready line.
    EXPECT_EQ(r.out, "");
  }
}

TEST(FileWindowProcess, ReportsReadyOnceAndClosesWhenItsInputEnds) {
  const std::string* display = private_display();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not available";
  setenv("DISPLAY", display->c_str(), 1);
  // The variable belongs to the whole process, so the end of the test removes it again before
  // later tests run.
  setenv("LOOMVIEW_WINDOW_SMOKE", "1", 1);
  FakeFileService fake;
  fake.add_file(0, "/local/naïve — ☃.txt", 10);
  fake.add_folder(1, "/remote/日本語 ❄");
  testing::ChildProcess child({LOOMVIEW_BINARY, "file-window"}, true);
  child.write_stdin(fake.session_url() + "\n");
  // Waiting for the line first makes sure that the window is up before it is told to focus and its
  // input ends. The end of input, not a signal, is what should bring status 0.
  EXPECT_EQ(child.read_line(), "FILE_TRANSFER_DESKTOP_READY");
  child.write_stdin("focus\n");
  child.close_stdin();
  const auto r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the line came once
  unsetenv("LOOMVIEW_WINDOW_SMOKE");
}

// ---- The window in this process ------------------------------------------------------------------

QApplication* application() {
  // Built once and kept, since a process can have only one application object at a time. The
  // display is dereferenced without a check, so a caller must first have seen that private_display
  // is not null.
  static QApplication* app = [] {
    // Both variables must be set before the constructor runs, because that is when Qt picks its
    // platform plugin and connects to the display.
    setenv("DISPLAY", private_display()->c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    file_window::init_file_manager_client();
    // QApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char arg0[] = "file_window_gui_test";
    static char* argv[] = {arg0, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

// Gives each test its own scripted service, engine and window. Clicks and keys from xdotool travel
// through the X server and come back as events, so nothing has happened yet when a helper returns:
// a test has to pump the event loop until the effect shows. Side 0 is the local pane and side 1
// the remote one.
class FileWindowGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (private_display() == nullptr) GTEST_SKIP() << "Xvfb is not available";
    application();
    fake_.add_folder(0, "/local/Zeta ✓");
    // The same name exists on the remote side with 7 bytes, which sets up the conflict in the copy
    // test and lets the size tell the two files apart.
    fake_.add_file(0, "/local/résumé.pdf", 2048, 1741338300);
    // The name looks like markup, so a label or box that took it for rich text would show
    // something else.
    fake_.add_file(0, "/local/<img src=x>.txt", 5);
    fake_.add_folder(1, "/remote/Photos ☀");
    fake_.add_folder(1, "/remote/Photos ☀/inner");
    fake_.add_file(1, "/remote/résumé.pdf", 7);
    // The trailing dot gives an empty extension, and 1023 bytes is the largest size still shown in
    // bytes.
    fake_.add_file(1, "/remote/notes.", 1023);
    fake_.set_supports_pause(true);
    engine_ = file_window::start_transfer_worker(file_window::parse_file_session_url(fake_.session_url()));
    window_ = std::make_unique<FileWindow>(*engine_);
    window_->setGeometry(20, 20, 1240, 800);
    window_->show();
    // The tests read rows and click on them straight away, so the window must have reported ready.
    // A failure here keeps the test body from running.
    ASSERT_TRUE(pump_until([&] { return window_->ready_reported(); }));
  }

  void TearDown() override {
    // The window was built on a reference to the engine and so has to go first. Both resets are
    // harmless when SetUp skipped before creating either.
    window_.reset();
    engine_.reset();
  }

  // Runs the event loop until the condition holds; false after a generous while.
  bool pump_until(const std::function<bool()>& done) {
    // Events are processed before the condition is looked at, so even a condition that is true
    // from the start gets one round. The sleeps alone add up to 15 seconds before it gives up.
    for (int i = 0; i < 3000; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Reads the text a column displays, row by row from the model. Column 1 holds the names, 3 the
  // types and 4 the sizes.
  std::vector<std::string> rows(std::size_t side, int column) {
    auto* model = window_->pane(side).list->model();
    std::vector<std::string> out;
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->index(r, column).data().toString().toStdString());
    return out;
  }

  // The row is good only for the current listing; after a refresh or a browse it has to be looked
  // up again.
  std::optional<int> row_of(std::size_t side, const std::string& name) {
    const auto names = rows(side, 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  // The screen position of a row's name cell.
  QPoint row_point(std::size_t side, int row) {
    QTreeView* list = window_->pane(side).list;
    // visualRect answers in viewport coordinates, while xdotool needs positions on the screen.
    const QRect r = list->visualRect(list->model()->index(row, 1));
    return list->viewport()->mapToGlobal(r.center());
  }

  void click_row(std::size_t side, int row, bool twice = false) {
    const QPoint p = row_point(side, row);
    // Without --sync: it would wait for a move when the pointer is there already.
    run_tool({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y())});
    // Both clicks come from a single xdotool call, so that starting a second process does not
    // stretch the gap beyond a double-click.
    run_tool({"xdotool", "click", "--repeat", twice ? "2" : "1", "1"});
  }

  // The key goes to whatever has the focus, so an earlier click must have put it in the right
  // place.
  void key(const std::string& name) { run_tool({"xdotool", "key", name}); }

  void click_at(const QPoint& p, const std::string& button = "1") {
    run_tool({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y())});
    run_tool({"xdotool", "click", button});
  }
  void click_widget(QWidget* w) { click_at(w->mapToGlobal(w->rect().center())); }

  // Right-clicks the point, waits for the popup menu and returns it.
  QMenu* open_menu_at(const QPoint& p) {
    click_at(p, "3");
    QMenu* menu = nullptr;
    // The popup appears only once the click has come back as an event. If none opens in time the
    // result is null, which callers assert against.
    pump_until([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; });
    return menu;
  }
  std::vector<std::pair<std::string, bool>> menu_items(QMenu* menu) {
    std::vector<std::pair<std::string, bool>> out;
    for (QAction* a : menu->actions()) out.emplace_back(a->text().toStdString(), a->isEnabled());
    return out;
  }
  // Clicks the menu's item with this text.
  void choose(QMenu* menu, const std::string& text) {
    // If no item has this text nothing is clicked, and the caller's next wait is what fails.
    for (QAction* a : menu->actions()) {
      if (a->text().toStdString() == text) click_at(menu->mapToGlobal(menu->actionGeometry(a).center()));
    }
  }

  // Null while the queue has no job at this index. The pointer leads into a snapshot, so
  // job_state_is fetches it anew in each round instead of keeping it across events.
  const file_window::TransferJob* job(std::size_t index) {
    const auto& jobs = window_->last_snapshot().jobs;
    return index < jobs.size() ? &jobs[index] : nullptr;
  }
  bool job_state_is(std::size_t index, const std::string& state) {
    return pump_until([&] { return job(index) != nullptr && job(index)->state == state; });
  }

  // Answers the next message box that opens with the given button.
  void answer_next_box(QMessageBox::StandardButton button) {
    auto* timer = new QTimer(window_.get());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        last_box_text_ = box->text().toStdString();
        last_box_format_ = box->textFormat();
        box->button(button)->click();
        timer->deleteLater();
      }
    });
    timer->start();
  }

  FakeFileService fake_;
  std::optional<file_window::TransferEngineHandle> engine_;
  std::unique_ptr<FileWindow> window_;
  // Static, so the timer's lambda can write them without capturing the fixture. They also keep
  // their values from one test to the next.
  static inline std::string last_box_text_;
  static inline Qt::TextFormat last_box_format_ = Qt::AutoText;
};

TEST_F(FileWindowGui, PanesShowTheirListingsInDisplayOrder) {
  // Folders come first, then the files by name, where "<" sorts before "r".
  EXPECT_EQ(rows(0, 1), (std::vector<std::string>{"Zeta ✓", "<img src=x>.txt", "résumé.pdf"}));
  EXPECT_EQ(rows(0, 3), (std::vector<std::string>{"Folder", "TXT file", "PDF file"}));
  EXPECT_EQ(rows(0, 4), (std::vector<std::string>{"", "5 B", "2.0 KB"}));
  EXPECT_EQ(rows(1, 1), (std::vector<std::string>{"Photos ☀", "notes.", "résumé.pdf"}));
  // The empty extension of "notes." leaves just the space and the word "file".
  EXPECT_EQ(rows(1, 3), (std::vector<std::string>{"Folder", " file", "PDF file"}));
  EXPECT_EQ(rows(1, 4), (std::vector<std::string>{"", "1023 B", "7 B"}));
  EXPECT_EQ(window_->pane(0).header->text().toStdString(), "LOCAL · User: local-user");
  EXPECT_EQ(window_->pane(1).header->text().toStdString(), "REMOTE · User: remote-user");
  EXPECT_EQ(window_->pane(1).address_box->text().toStdString(), "/remote");
  EXPECT_EQ(window_->pane(0).header->textFormat(), Qt::PlainText);
  EXPECT_EQ(window_->pane(0).buttons[5]->toolTip().toStdString(), "Copy to host");
  EXPECT_EQ(window_->pane(1).buttons[5]->toolTip().toStdString(), "Copy to local");
  // Layout from the client size.
  const auto l = file_window::layout_transfer_window(window_->width(), window_->height(), false);
  EXPECT_EQ(window_->pane(1).list->geometry(),
            QRect(l.panes[1].list.x, l.panes[1].list.y, l.panes[1].list.width, l.panes[1].list.height));

  // What X shows: one drawn band per entry in each list's rectangle, nothing below the last row.
  for (int i = 0; i < 40; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);  // paint
  const std::string shot = ::testing::TempDir() + "file-transfer-window.png";
  ASSERT_EQ(run_tool({"import", "-window", std::to_string(window_->winId()), shot}), 0);
  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull());
  if (const char* keep = std::getenv("LOOMVIEW_SCREENSHOT")) image.save(QString::fromUtf8(keep));
  for (std::size_t side = 0; side < 2; ++side) {
    QTreeView* list = window_->pane(side).list;
    // Moves the viewport's rectangle from the list's coordinates to those of the captured window.
    const QRect area = list->viewport()->geometry().translated(list->pos());
    // The background is sampled near the bottom of the list, which works because the few rows end
    // well above it.
    const QRgb background = image.pixel(area.left() + 40, area.bottom() - 2);
    // Tells whether a pixel line holds something drawn: one pixel whose three channel differences
    // from the background add up to more than 90 is enough, so faint shading does not count.
    auto ink = [&](int y) {
      for (int x = area.left() + 30; x < area.left() + 270; ++x) {
        const QRgb p = image.pixel(x, y);
        if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
                std::abs(qBlue(p) - qBlue(background)) > 90) {
          return true;
        }
      }
      return false;
    };
    int bands = 0;
    int last_ink = -1;
    bool in_band = false;
    for (int y = area.top(); y < area.bottom(); ++y) {
      const bool now = ink(y);
      // A band starts where a drawn line follows a blank one. With a blank gap between the rows,
      // the number of bands equals the number of entries.
      if (now && !in_band) ++bands;
      if (now) last_ink = y;
      in_band = now;
    }
    const int rows_drawn = list->model()->rowCount();
    EXPECT_EQ(bands, rows_drawn) << side;
    // With three rows of height h, the last drawn line must lie less than 3h below the top of the
    // list.
    EXPECT_LT(last_ink, area.top() + rows_drawn * list->sizeHintForRow(0)) << side;
  }
}

TEST_F(FileWindowGui, KeysAndDoubleClicksNavigate) {
  const auto photos = row_of(1, "Photos ☀");
  ASSERT_TRUE(photos);
  click_row(1, *photos, true);  // a folder opens
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().panes[1].path == "/remote/Photos ☀"; }));
  EXPECT_EQ(rows(1, 1), (std::vector<std::string>{"inner"}));

  key("BackSpace");  // up again, the list keeps the focus
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().panes[1].path == "/remote"; }));

  const auto file = row_of(1, "résumé.pdf");
  ASSERT_TRUE(file);
  click_row(1, *file, true);  // a file does nothing
  // Added behind the window's back, so it can show up only through the refresh. Once it has, the
  // double-click before it has been handled too, and the unchanged path proves that it opened
  // nothing.
  fake_.add_file(1, "/remote/new.bin", 1);
  key("F5");
  ASSERT_TRUE(pump_until([&] { return row_of(1, "new.bin").has_value(); }));
  EXPECT_EQ(window_->last_snapshot().panes[1].path, "/remote");
}

TEST_F(FileWindowGui, RenameAndDeleteReachTheDiskThenTheWindow) {
  const auto file = row_of(1, "notes.");
  ASSERT_TRUE(file);
  click_row(1, *file);
  // The click takes effect through the engine, and the buttons act on the selection, so the test
  // waits until a snapshot shows it.
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().panes[1].selection.size() == 1; }));
  window_->pane(1).buttons[7]->click();  // Rename
  ASSERT_NE(window_->dialog(), nullptr);
  EXPECT_EQ(window_->dialog()->windowTitle().toStdString(), "Rename file");
  EXPECT_EQ(window_->dialog()->name_box()->text().toStdString(), "notes.");
  window_->dialog()->name_box()->setText(QString::fromUtf8("renamed ❄.txt"));
  window_->dialog()->buttons()[0]->click();  // Save
  ASSERT_TRUE(pump_until([&] { return row_of(1, "renamed ❄.txt").has_value(); }));
  // The window's row alone would not prove the rename, so the service's own file tree is asked as
  // well.
  EXPECT_TRUE(fake_.find(1, "/remote/renamed ❄.txt"));
  EXPECT_EQ(window_->dialog(), nullptr);

  const auto odd = row_of(0, "<img src=x>.txt");
  ASSERT_TRUE(odd);
  click_row(0, *odd);
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().panes[0].selection.size() == 1; }));
  // The click on Delete returns only after the box is answered, so the answer has to be armed
  // first. That is also why the box's text can be checked right after the click.
  answer_next_box(QMessageBox::Yes);
  window_->pane(0).buttons[8]->click();  // Delete, answered Yes
  EXPECT_EQ(last_box_text_, "Delete <img src=x>.txt? Only files and empty folders can be deleted.");
  EXPECT_EQ(last_box_format_, Qt::PlainText);
  ASSERT_TRUE(pump_until([&] { return !row_of(0, "<img src=x>.txt").has_value(); }));
  EXPECT_FALSE(fake_.find(0, "/local/<img src=x>.txt"));
}

TEST_F(FileWindowGui, CopyOntoAnExistingFileKeepsBoth) {
  const auto file = row_of(0, "résumé.pdf");
  ASSERT_TRUE(file);
  click_row(0, *file);
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().panes[0].selection.size() == 1; }));
  window_->pane(0).buttons[5]->click();  // Copy to host
  // The dialog opens only after the engine has found the remote file of the same name, hence the
  // wait.
  ASSERT_TRUE(pump_until([&] { return window_->dialog() != nullptr; }));
  std::vector<std::string> labels;
  for (auto* b : window_->dialog()->buttons()) labels.push_back(b->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"Replace", "Skip", "Keep both", "Cancel"}));
  window_->dialog()->buttons()[2]->click();
  ASSERT_TRUE(pump_until([&] { return row_of(1, "résumé (1).pdf").has_value(); }));
  // 2048 bytes is the size of the local file; the remote one that was already there has 7.
  EXPECT_EQ(fake_.find(1, "/remote/résumé (1).pdf")->size, 2048u);
}

TEST_F(FileWindowGui, DraggingOntoARemoteFolderRowCopiesIntoIt) {
  const auto file = row_of(0, "résumé.pdf");
  const auto folder = row_of(1, "Photos ☀");
  ASSERT_TRUE(file && folder);
  click_row(0, *file);
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().panes[0].selection.size() == 1; }));
  const QPoint from = row_point(0, *file);  // the pointer is there already
  const QPoint to = row_point(1, *folder);
  run_tool({"xdotool", "mousedown", "1"});
  // Moves in quarters of the way, as a single jump would not look like a drag. Step 4 lands
  // exactly on the target, and the pump after each step lets the window handle the motion. Waiting
  // with --sync is fine here because the pointer really moves.
  for (int step = 1; step <= 4; ++step) {
    const QPoint p = from + (to - from) * step / 4;
    run_tool({"xdotool", "mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())});
    pump_until([] { return true; });
  }
  // Releasing before the folder's row is highlighted could drop the file into the pane's own
  // folder, so the test waits for the highlight.
  ASSERT_TRUE(pump_until([&] { return window_->drag().dragging() && window_->drag().highlight() == folder; }));
  EXPECT_EQ(window_->status_label()->text().toStdString(), "Copy 1 item(s) to /remote/Photos ☀");
  run_tool({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(pump_until([&] { return fake_.find(1, "/remote/Photos ☀/résumé.pdf").has_value(); }));
  EXPECT_FALSE(window_->drag().dragging());
}

TEST_F(FileWindowGui, ContextMenusAndQueueButtonsDriveALiveJob) {
  // Held transfers do not finish, so the job stays in "Copying" while the test pauses, resumes and
  // cancels it.
  fake_.set_transfers_held(true);
  const auto file = row_of(0, "<img src=x>.txt");
  ASSERT_TRUE(file);
  click_row(0, *file);
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().panes[0].selection.size() == 1; }));

  // The pane's menu: its properties box, then the copy.
  QMenu* menu = open_menu_at(row_point(0, *file));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_items(menu), (std::vector<std::pair<std::string, bool>>{
                                  {"Copy to host", true}, {"New folder", true}, {"Rename", true}, {"Delete", true},
                                  {"Properties", true}}));
  // An earlier test may have left a text here, and the wait for a non-empty one would then end at
  // once.
  last_box_text_.clear();
  answer_next_box(QMessageBox::Ok);
  choose(menu, "Properties");
  ASSERT_TRUE(pump_until([&] { return !last_box_text_.empty(); }));
  // The file was added without a modified time, which shows as a dash.
  EXPECT_EQ(last_box_text_, "/local\n5 bytes\nModified: —");
  menu = open_menu_at(row_point(0, *file));
  ASSERT_NE(menu, nullptr);
  choose(menu, "Copy to host");
  ASSERT_TRUE(job_state_is(0, "Copying"));

  // Pause and resume by the queue's buttons once its row is selected.
  QTreeView* queue = window_->queue_list();
  auto& buttons = window_->queue_buttons();
  // The point is reused for the queue's menus below, which works because the first job stays in
  // the first row.
  const QPoint row0 = queue->viewport()->mapToGlobal(queue->visualRect(queue->model()->index(0, 0)).center());
  click_at(row0);
  // Buttons 3, 4 and 5 pause, resume and cancel the selected job. A copying job can be paused and
  // cancelled but not resumed.
  ASSERT_TRUE(pump_until([&] { return buttons[3]->isEnabled(); }));
  EXPECT_FALSE(buttons[4]->isEnabled());
  EXPECT_TRUE(buttons[5]->isEnabled());
  click_widget(buttons[3]);
  ASSERT_TRUE(job_state_is(0, "Paused"));
  ASSERT_TRUE(pump_until([&] { return buttons[4]->isEnabled() && !buttons[3]->isEnabled(); }));
  // The runner tells the service on its next poll.
  EXPECT_TRUE(pump_until([&] { return fake_.count("pause") == 1; }));

  // The queue's menu follows the same job: resume, then cancel.
  menu = open_menu_at(row0);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_items(menu), (std::vector<std::pair<std::string, bool>>{{"Pause transfer", false},
                                                                         {"Resume transfer", true},
                                                                         {"Cancel transfer", true},
                                                                         {"Retry transfer", false}}));
  choose(menu, "Resume transfer");
  ASSERT_TRUE(job_state_is(0, "Copying"));
  // The state in the window changes first and the service hears of it later, so the request is
  // awaited separately.
  EXPECT_TRUE(pump_until([&] { return fake_.count("resume") == 1; }));
  menu = open_menu_at(row0);
  ASSERT_NE(menu, nullptr);
  choose(menu, "Cancel transfer");
  ASSERT_TRUE(job_state_is(0, "Cancelled"));
  ASSERT_TRUE(pump_until([&] { return !buttons[5]->isEnabled(); }));

  // Retry last failed makes a new job of the same items; Cancel transfers ends it; Clear finished
  // empties the queue.
  click_widget(buttons[2]);
  // The retry is a second job at index 1; the cancelled one keeps index 0 until the queue is
  // cleared.
  ASSERT_TRUE(job_state_is(1, "Copying"));
  EXPECT_EQ(job(1)->names, (std::vector<std::string>{"<img src=x>.txt"}));
  click_widget(buttons[0]);
  ASSERT_TRUE(job_state_is(1, "Cancelled"));
  click_widget(buttons[1]);
  ASSERT_TRUE(pump_until([&] { return window_->last_snapshot().jobs.empty(); }));
  EXPECT_EQ(queue->model()->rowCount(), 0);
  // Both jobs were cancelled while held, so nothing may have arrived on the remote side.
  EXPECT_FALSE(fake_.find(1, "/remote/<img src=x>.txt"));

  // Expand and restore.
  click_widget(buttons[6]);
  ASSERT_TRUE(pump_until([&] { return window_->queue_expanded(); }));
  const auto l = file_window::layout_transfer_window(window_->width(), window_->height(), true);
  EXPECT_EQ(queue->geometry(), QRect(l.queue_list.x, l.queue_list.y, l.queue_list.width, l.queue_list.height));
  click_widget(buttons[6]);
  ASSERT_TRUE(pump_until([&] { return !window_->queue_expanded(); }));
}

// Counts the auto-repeated presses of Enter that reach the application.
class RepeatCounter final : public QObject {
 public:
  int repeats = 0;
  // Returning false passes the event on, so counting does not change what the window receives.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return && key->isAutoRepeat()) ++repeats;
    }
    return false;
  }
};

TEST_F(FileWindowGui, HeldEnterInTheAddressBoxBrowsesOnce) {
  // The browse moves the focus to the list, whose first row is a folder: a repeated Enter that got
  // through would open it.
  QLineEdit* address = window_->pane(1).address_box;
  click_widget(address);
  ASSERT_TRUE(pump_until([&] { return address->hasFocus(); }));
  // Forgets the listings made while the window opened, so the count at the end covers the held key
  // alone.
  fake_.clear_log();
  RepeatCounter counter;
  qApp->installEventFilter(&counter);
  run_tool({"xdotool", "keydown", "Return"});
  // Holds the key until five repeats have come in, or for at least three seconds on a server that
  // sends none.
  for (int i = 0; i < 300 && counter.repeats < 5; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(10ms);
  }
  run_tool({"xdotool", "keyup", "Return"});
  pump_until([&] { return window_->pane(1).list->hasFocus(); });
  qApp->removeEventFilter(&counter);
  // Without repeats the checks below would pass without having tested anything.
  if (counter.repeats == 0) GTEST_SKIP() << "this X server does not repeat keys";
  EXPECT_TRUE(window_->pane(1).list->hasFocus());
  // One listing means that the repeats neither browsed again nor opened the folder in the first
  // row.
  EXPECT_EQ(fake_.count("operation", "list"), 1u);
  EXPECT_EQ(window_->last_snapshot().panes[1].path, "/remote");
}

}  // namespace
}  // namespace loomview::file_window::qt
