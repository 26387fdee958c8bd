/*
 * Builds a Qt window with two file panes and a transfer queue, and turns what the user does there
 * into JSON actions for a transfer engine. Button, menu, header, selection and key handlers go
 * through post(), which queues the action on engine_. Handlers read rows and paths from
 * last_snapshot_, and take a fresh snapshot where a stale answer would matter. Many of them do
 * nothing while refreshing_ is set, so changes made to the widgets by code are not mistaken for
 * user input. Commands that carry only a pane side rely on the selection having been posted first.
 */
#include "file_window/qt/file_window_qt.h"

#include "file_window/listing.h"
#include "file_window/path_text.h"
#include "file_window/qt/qt_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace loomview::file_window::qt {
namespace {

using file_window::PaneState;
using file_window::TransferState;
using nlohmann::json;

// Outside text shown in a message box stays text: a name that looks like markup is not rendered.
QMessageBox::StandardButton ask(const std::string& title, const std::string& text, bool question) {
  // Only a question offers Yes and No. Closing such a box with Escape counts as No, and callers go
  // ahead only on Yes.
  QMessageBox box(QMessageBox::Information, qs(title), qs(text),
                  question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  // exec() returns only after an answer, but its nested event loop keeps timers running while the
  // box is open.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

// The order matters: symbol_font_ has to be ready before the build functions copy it into the
// buttons, and both panes have to exist before the application-wide filter is installed, because
// eventFilter() dereferences each pane's list. layout_controls() comes last since it places every
// control.
FileWindow::FileWindow(file_window::TransferEngineHandle engine) : engine_(std::move(engine)) {
  last_snapshot_.status.clear();
  setWindowTitle(qs(file_window::kFileWindowTitle));
  setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  setMinimumSize(file_window::kMinimumWidth, file_window::kMinimumHeight);
  setGeometry(300, 300, 1240, 800);
  symbol_font_.setFamilies({QStringLiteral("Segoe UI Symbol"), QStringLiteral("Symbola")});
  symbol_font_.setPixelSize(18);
  build_pane(0);
  build_pane(1);
  build_queue();
  // Timeouts need a running event loop, so refresh() cannot run on a half-built window even though
  // the timer starts in the constructor.
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(file_window::kRefreshIntervalMs);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
  refresh_timer_->start();
  qApp->installEventFilter(this);
  layout_controls();
}

// The filter comes off first, while the members are still alive. Qt deletes the child widgets only
// after this body has run and the members are gone, and events sent during that time must not
// reach eventFilter().
FileWindow::~FileWindow() {
  qApp->removeEventFilter(this);
  end_drag();
}

// Creates one pane and wires its signals. The lambdas capture side by value, so the same code
// serves pane 0 and pane 1. Widgets are owned by the window through their Qt parent, and the model
// by its list.
void FileWindow::build_pane(std::size_t side) {
  PaneView& pane = panes_[side];
  pane.header = plain_label(this);
  pane.header->setText(qs(file_window::kStatusConnecting));
  pane.roots_box = new QComboBox(this);
  pane.roots_box->setEnabled(false);
  pane.address_box = new QLineEdit(this);
  pane.list = new QTreeView(this);
  pane.model = new PaneModel(icons_, pane.list);
  // setModel() gives the view a new selection model, so the selectionModel() connections further
  // down must come after it. Setting another model later would leave them attached to the old one.
  pane.list->setModel(pane.model);
  pane.list->setRootIsDecorated(false);
  pane.list->setItemsExpandable(false);
  pane.list->setUniformRowHeights(true);
  // The view does not sort rows itself; a header click becomes a sort action for the engine. This
  // call also switches off clickable headers and the sort indicator, so the two header calls that
  // turn them back on must stay below it.
  pane.list->setSortingEnabled(false);
  pane.list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  pane.list->setSelectionBehavior(QAbstractItemView::SelectRows);
  pane.list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  pane.list->setContextMenuPolicy(Qt::CustomContextMenu);
  // Qt's own item dragging stays off because eventFilter() detects the drag and calls
  // begin_drag().
  pane.list->setDragEnabled(false);
  pane.list->header()->setSectionsClickable(true);
  pane.list->header()->setSortIndicatorShown(true);
  pane.list->header()->setStretchLastSection(false);
  for (std::size_t c = 0; c < file_window::kPaneColumns.size(); ++c) {
    pane.list->setColumnWidth(static_cast<int>(c), file_window::kPaneColumns[c].width);
  }
  const auto texts = file_window::pane_button_texts(side);
  for (int i = 0; i < 10; ++i) {
    auto* button = new QPushButton(qs(file_window::toolbar_glyph(texts[static_cast<std::size_t>(i)].caption)), this);
    button->setToolTip(qs(texts[static_cast<std::size_t>(i)].tooltip));
    button->setFont(symbol_font_);
    button->setAutoDefault(false);
    pane.buttons[static_cast<std::size_t>(i)] = button;
    // Button 4 takes its target from the address box, not from the selection, so it bypasses
    // run_pane_command().
    if (i == 4) {
      connect(button, &QPushButton::clicked, this, [this, side] {
        if (!refreshing_) browse_typed_path(side);
      });
    } else {
      connect(button, &QPushButton::clicked, this, [this, side, i] {
        if (!refreshing_) run_pane_command(side, i);
      });
    }
  }
  pane.menu = new QMenu(this);
  const auto items = file_window::pane_menu_texts(side);
  for (int k = 0; k < 5; ++k) {
    // The five menu items share the command numbers of the last five buttons: the third item has k
    // = 2 and runs command 7, just as button 7 does.
    pane.menu->addAction(qs(items[static_cast<std::size_t>(k)]), this, [this, side, k] { run_pane_command(side, k + 5); });
  }

  // activated fires only for a choice made by the user, not when code changes the current entry.
  // The index is checked against the snapshot because the box and the snapshot are separate lists
  // that may differ in length.
  connect(pane.roots_box, qOverload<int>(&QComboBox::activated), this, [this, side](int index) {
    if (refreshing_ || index < 0) return;
    const auto& roots = last_snapshot_.panes[side].root_folders;
    if (static_cast<std::size_t>(index) >= roots.size()) return;
    post({{"action", "browse"}, {"side", side}, {"path", roots[static_cast<std::size_t>(index)]}});
  });
  connect(pane.list, &QTreeView::doubleClicked, this, [this, side](const QModelIndex&) {
    if (!refreshing_) open_selected_folder(side);
  });
  connect(pane.list->header(), &QHeaderView::sectionClicked, this, [this, side](int column) {
    show_sort_arrows(side, last_snapshot_.panes[side]);  // the engine's order decides the arrow
    if (refreshing_) return;
    if (auto action = file_window::sort_action(side, column)) post(*action);
  });
  // One click can raise both signals connected below. Each call posts the complete list of
  // selected rows, not a difference, so a repeated call does no harm.
  auto sync = [this, side] {
    if (!refreshing_) sync_pane_selection(side);
  };
  connect(pane.list->selectionModel(), &QItemSelectionModel::selectionChanged, this, sync);
  connect(pane.list->selectionModel(), &QItemSelectionModel::currentChanged, this, sync);
  connect(pane.list, &QTreeView::customContextMenuRequested, this, [this, side](const QPoint&) {
    if (!refreshing_) panes_[side].menu->popup(QCursor::pos());
  });
  pane.list->installEventFilter(this);
  pane.list->viewport()->installEventFilter(this);
  pane.address_box->installEventFilter(this);
}

void FileWindow::build_queue() {
  queue_list_ = new QTreeView(this);
  queue_model_ = new QueueModel(queue_list_);
  queue_list_->setModel(queue_model_);
  queue_list_->setRootIsDecorated(false);
  queue_list_->setItemsExpandable(false);
  queue_list_->setUniformRowHeights(true);
  queue_list_->setSelectionMode(QAbstractItemView::SingleSelection);
  queue_list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  queue_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  queue_list_->setContextMenuPolicy(Qt::CustomContextMenu);
  queue_list_->header()->setSectionsClickable(true);
  queue_list_->header()->setStretchLastSection(false);
  for (std::size_t c = 0; c < file_window::kQueueColumns.size(); ++c) {
    queue_list_->setColumnWidth(static_cast<int>(c), file_window::kQueueColumns[c].width);
  }
  queue_menu_ = new QMenu(this);
  for (int k = 0; k < 4; ++k) {
    queue_menu_items_[static_cast<std::size_t>(k)] =
        queue_menu_->addAction(qs(file_window::kQueueMenuTexts[static_cast<std::size_t>(k)]), this, [this, k] {
          // The job is read when the item is triggered, not when the menu is built, and is
          // addressed by id, so a change in row order cannot redirect the command. The words must
          // stay in the order of kQueueMenuTexts.
          if (!selected_job_) return;
          static constexpr const char* kWords[] = {"pause", "resume", "cancel", "retry"};
          post({{"action", kWords[k]}, {"id", *selected_job_}});
        });
  }
  connect(queue_list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    // Leaving early keeps selected_job_ as it was, so selection changes during a refresh do not
    // lose the user's job.
    if (refreshing_) return;
    const auto rows = queue_list_->selectionModel()->selectedRows();
    std::optional<std::size_t> first;
    for (const auto& r : rows) {
      if (!first || static_cast<std::size_t>(r.row()) < *first) first = static_cast<std::size_t>(r.row());
    }
    // With no row selected, first is empty and job_at_row() gets no row to look up.
    selected_job_ = file_window::job_at_row(last_snapshot_.jobs, first);
  });
  connect(queue_list_, &QTreeView::customContextMenuRequested, this, [this](const QPoint&) {
    if (!refreshing_) queue_menu_->popup(QCursor::pos());
  });

  details_box_ = new QPlainTextEdit(this);
  details_box_->setReadOnly(true);
  details_box_->setLineWrapMode(QPlainTextEdit::NoWrap);
  details_box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  details_box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  status_label_ = plain_label(this);
  const auto texts = file_window::queue_button_texts();
  for (int k = 0; k < 7; ++k) {
    auto* button = new QPushButton(qs(file_window::toolbar_glyph(texts[static_cast<std::size_t>(k)].caption)), this);
    button->setToolTip(qs(texts[static_cast<std::size_t>(k)].tooltip));
    button->setFont(symbol_font_);
    button->setAutoDefault(false);
    queue_buttons_[static_cast<std::size_t>(k)] = button;
    connect(button, &QPushButton::clicked, this, [this, k] {
      if (!refreshing_) run_queue_button(k);
    });
  }
}

// Computes all positions afresh from the window size and queue_expanded_. No Qt layout manager is
// involved, so anything that changes either input has to call this again.
void FileWindow::layout_controls() {
  const auto l = file_window::layout_transfer_window(width(), height(), queue_expanded_);
  for (std::size_t p = 0; p < 2; ++p) {
    PaneView& pane = panes_[p];
    place(*pane.header, l.panes[p].header);
    for (std::size_t i = 0; i < 10; ++i) place(*pane.buttons[i], l.panes[p].buttons[i]);
    // A closed drop-down list is one line high; its list opens below.
    auto roots = l.panes[p].roots_box;
    roots.height = 30;
    place(*pane.roots_box, roots);
    place(*pane.address_box, l.panes[p].address_box);
    place(*pane.list, l.panes[p].list);
  }
  for (std::size_t k = 0; k < 7; ++k) place(*queue_buttons_[k], l.queue_buttons[k]);
  place(*status_label_, l.status_label);
  place(*queue_list_, l.queue_list);
  place(*details_box_, l.details_box);
}

// Qt holds back resize events while a widget is hidden, so setGeometry() in the constructor does
// not lead here before the controls exist.
void FileWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layout_controls();
}

// Queues one action: "action" holds the command word and the other keys its arguments, for example
// {"action": "open", "side": 1}.
void FileWindow::post(const json& action) { file_window::queue_transfer_action(engine_, action); }

// The timer stops before the callback runs, so no further timeout calls refresh() while the owner
// shuts things down. on_quit may be unset.
void FileWindow::quit() {
  refresh_timer_->stop();
  if (on_quit) on_quit();
}

void FileWindow::closeEvent(QCloseEvent* event) {
  // The event is ignored on every path, so Qt never closes the window by itself; what follows a
  // confirmed close is up to on_quit.
  event->ignore();
  if (dialog_ && !dialog_->closed()) return;  // the dialog answers first
  // A fresh snapshot is used because last_snapshot_ may miss a job that has started or ended
  // since.
  const TransferState fresh = file_window::snapshot_transfer_state(engine_);
  if (file_window::close_needs_confirmation(fresh.jobs) &&
      ask(std::string(file_window::kCloseTitle), std::string(file_window::kCloseText), true) != QMessageBox::Yes) {
    return;
  }
  // Without an id this is not limited to one job, unlike the cancel in the queue menu. It is
  // queued before quit() so that it precedes the callback.
  post({{"action", "cancel"}});
  quit();
}

void FileWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Once another window is active, the mouse release that would end the drag may not arrive here.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow() && drag_.dragging()) end_drag();
}

// ---- Pane commands ------------------------------------------------------------------------------

std::vector<std::size_t> FileWindow::selected_rows(std::size_t side) const {
  std::vector<std::size_t> rows;
  const auto* model = panes_[side].list->selectionModel();
  // Ranges come in no fixed row order and may share rows, hence the sort and the removal of
  // duplicates: ranges 5-6 and 2-3 give 2, 3, 5, 6. Ranges below a parent are skipped because the
  // result holds top-level rows.
  for (const auto& range : model->selection()) {
    if (range.parent().isValid()) continue;
    for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(static_cast<std::size_t>(r));
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Gives the topmost selected row, not the one clicked first: with 5 clicked before 2, the result
// is 2.
std::optional<std::size_t> FileWindow::first_selected_row(std::size_t side) const {
  const auto rows = selected_rows(side);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// Row numbers mean something only for one particular listing, so the generation of the snapshot
// they refer to goes with them.
void FileWindow::sync_pane_selection(std::size_t side) {
  post(file_window::select_action(side, selected_rows(side), last_snapshot_.panes[side].generation));
}

// Notes the engine's current generation so that a listing from before the navigation can be told
// from one after it. Call this before posting the navigating action; afterwards the number read
// might already belong to the new listing.
void FileWindow::mark_navigation(std::size_t side) {
  const TransferState fresh = file_window::snapshot_transfer_state(engine_);
  panes_[side].navigation_pending = true;
  panes_[side].navigation_generation = fresh.panes[side].generation;
}

void FileWindow::browse_typed_path(std::size_t side) {
  mark_navigation(side);
  post(file_window::browse_action(side, us(panes_[side].address_box->text())));
}

void FileWindow::open_selected_folder(std::size_t side) {
  if (!file_window::opens_folder(last_snapshot_.panes[side], first_selected_row(side))) return;
  // The open action names only the side, so the selection has to reach the engine first.
  sync_pane_selection(side);
  mark_navigation(side);
  post({{"action", "open"}, {"side", side}});
}

// Runs a command from a button or the menu. The selection is posted first because the plain
// commands carry only the word and the side. The first selected entry then helps decide whether to
// post at once, ask for a name, confirm, show properties or do nothing.
void FileWindow::run_pane_command(std::size_t side, int index) {
  sync_pane_selection(side);
  const PaneState& pane = last_snapshot_.panes[side];
  const auto entry = file_window::first_selected_entry(pane, first_selected_row(side));
  const std::string_view word = file_window::pane_command_word(index);
  switch (file_window::pane_command_effect(word, entry)) {
    case file_window::PaneCommandEffect::post: post({{"action", word}, {"side", side}}); break;
    case file_window::PaneCommandEffect::name_dialog: {
      // One name dialog at a time: while dialog_ holds one, the command is dropped.
      if (dialog_) return;
      const std::string command(word);
      const std::string entry_name = entry ? entry->name : std::string();
      dialog_ = std::make_unique<TransferDialog>(*this, file_window::name_dialog(command, entry_name));
      // The dialog is answered later, when the pane may show another folder. Copies of the folder,
      // command and entry name keep the answer tied to what was on screen when the dialog opened.
      const std::string folder = pane.path;
      // The callback is stored in the dialog and captures it, so it holds QPointers, which become
      // null when the window or the dialog is destroyed.
      QPointer<TransferDialog> d = dialog_.get();
      QPointer<FileWindow> self = this;
      dialog_->on_answer = [self, d, command, side, folder, entry_name](const std::string& choice) {
        if (!self || !d) return;
        if (auto action = file_window::name_answer(command, side, choice, us(d->name_box()->text()), folder, entry_name)) {
          self->post(*action);
        }
      };
      // show() returns at once, unlike ask(); the answer arrives through on_answer.
      dialog_->show();
      dialog_->activateWindow();
      dialog_->name_box()->setFocus();
      dialog_->name_box()->selectAll();
      break;
    }
    case file_window::PaneCommandEffect::delete_confirmation:
      // This case and the properties case dereference entry, so pane_command_effect() may choose
      // them only when an entry is given.
      if (ask(std::string(file_window::kDeleteTitle), file_window::delete_text(entry->name), true) == QMessageBox::Yes) {
        post(file_window::delete_action(side, pane.path, entry->name));
      }
      break;
    case file_window::PaneCommandEffect::properties:
      ask(entry->name, file_window::properties_text(us(panes_[side].address_box->text()), *entry), false);
      break;
    case file_window::PaneCommandEffect::nothing: break;
  }
}

void FileWindow::run_queue_button(int index) {
  switch (index) {
    case 0: post({{"action", "cancel"}}); break;
    case 1: post({{"action", "clear"}}); break;
    case 2:
      // The job states are read afresh, since a job may have failed or been retried since the last
      // snapshot.
      if (auto id = file_window::retry_last_failed(file_window::snapshot_transfer_state(engine_).jobs)) {
        post({{"action", "retry"}, {"id", *id}});
      }
      break;
    case 3:
    case 4:
    case 5:
      if (selected_job_) {
        static constexpr const char* kWords[] = {"pause", "resume", "cancel"};
        // Buttons 3 to 5 map onto the word list by subtracting 3, so button 4 sends "resume".
        // Button 5 cancels just the selected job, while button 0 sends a cancel without an id.
        post({{"action", kWords[index - 3]}, {"id", *selected_job_}});
      }
      break;
    case 6:
      queue_expanded_ = !queue_expanded_;
      layout_controls();
      break;
    default: break;
  }
}

// Returns true when the key is used up, which keeps the tree view from acting on it too. Ctrl+C
// needs this, as the view would otherwise copy the current cell's text to the clipboard.
bool FileWindow::handle_list_key(std::size_t side, QKeyEvent* key) {
  const bool ctrl = key->modifiers() & Qt::ControlModifier;
  if (ctrl) {
    switch (key->key()) {
      case Qt::Key_A: panes_[side].list->selectAll(); return true;
      case Qt::Key_C:
        sync_pane_selection(side);
        post({{"action", "clipboard"}, {"side", side}});
        return true;
      case Qt::Key_V:
        sync_pane_selection(side);
        post({{"action", "paste"}, {"side", side}});
        return true;
      default: return false;
    }
  }
  if (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_F5) {
    // Both keys replace or reload the listing, so the generation is noted before anything is
    // posted.
    mark_navigation(side);
    sync_pane_selection(side);
    post({{"action", key->key() == Qt::Key_Backspace ? "up" : "refresh"}, {"side", side}});
    return true;
  }
  return false;
}

// Runs for events of the whole application as well as for the list, viewport and address box it is
// installed on. The application-level call comes first, and returning true there ends delivery, so
// a handled key or move is not processed a second time.
bool FileWindow::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Recorded whichever widget gets the release, for the repeat test on Enter below.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) enter_released_at_ = key->timestamp();
  }
  // Checked ahead of the pane handling so that Escape ends a drag whichever widget has the focus.
  if (type == QEvent::KeyPress && drag_.dragging()) {
    if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      end_drag();
      return true;
    }
  }
  for (std::size_t side = 0; side < 2; ++side) {
    PaneView& pane = panes_[side];
    if (watched == pane.list || watched == pane.address_box) {
      if (type != QEvent::KeyPress) continue;
      auto* key = static_cast<QKeyEvent*>(event);
      if (refreshing_) return false;
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        // X repeats a held key as a release and a press at one instant; Qt marks the pair as a
        // repeat only when both have arrived by the time it reads the release.
        const bool repeat = key->isAutoRepeat() || (enter_released_at_ && *enter_released_at_ == key->timestamp());
        // Acting on repeats would let a held Enter open folder after folder. A release and a press
        // both stamped 5000 count as a repeat, while a press stamped 5080 is a new one. Repeats
        // are still consumed below, so they do not reach the widget either.
        if (!repeat) {
          if (watched == pane.address_box) {
            browse_typed_path(side);
          } else {
            open_selected_folder(side);
          }
        }
        return true;
      }
      if (watched == pane.list) return handle_list_key(side, key);
      return false;
    }
    // Mouse events in a scrolling view go to its viewport, not to the view, so the drag test has
    // to watch that.
    if (watched == pane.list->viewport()) {
      // A press soon after a click arrives as a double-click; either may start a drag.
      if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) press_ = std::make_pair(side, mouse->globalPosition().toPoint());
      } else if (type == QEvent::MouseMove && press_ && press_->first == side && !drag_.dragging()) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The drag starts once the horizontal and vertical distances add up to the limit. With a
        // limit of 10, moving from (100, 100) to (106, 104) starts it and (105, 104) does not.
        // Nothing starts without a selected row.
        if ((mouse->buttons() & Qt::LeftButton) &&
            (mouse->globalPosition().toPoint() - press_->second).manhattanLength() >= QApplication::startDragDistance() &&
            !selected_rows(side).empty()) {
          // Clearing press_ first means later moves cannot start a second drag from the same
          // press. Returning true keeps the view from treating this move as a change of selection.
          press_.reset();
          begin_drag(side);
          return true;
        }
      } else if (type == QEvent::MouseButtonRelease) {
        // A release before the limit is reached makes it a plain click, so the remembered press is
        // dropped.
        press_.reset();
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace loomview::file_window::qt
