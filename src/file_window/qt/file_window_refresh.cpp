// The 150 ms refresh: each tick brings the controls up to the engine's latest snapshot.

#include "file_window/qt/file_window_qt.h"

#include "file_window/path_text.h"
#include "file_window/qt/qt_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace loomview::file_window::qt {
namespace {

using file_window::PaneState;
using file_window::TransferState;

}  // namespace

// Ownership leaves the unique_ptr, but deleteLater() puts the deletion off to the event loop, so a
// dialog handler still on the stack does not lose its object. Emptying dialog_ also lets the same
// refresh open the next conflict.
void FileWindow::drop_closed_dialog() {
  if (!dialog_ || !dialog_->closed()) return;
  dialog_.release()->deleteLater();
  activateWindow();
  setFocus();
}

void FileWindow::refresh() {
  drop_closed_dialog();
  TransferState now = file_window::snapshot_transfer_state(engine_);
  if (now.closing) {
    quit();
    return;
  }
  // Leaving before last_snapshot_ is replaced keeps changes from being lost: with generation 5
  // shown and 6 and 7 arriving during the drag, the first refresh afterwards compares 7 with 5 and
  // rebuilds the list. Closing is checked earlier, so a drag cannot hold it up.
  if (drag_.dragging()) return;
  refreshing_ = true;
  TransferState before = std::move(last_snapshot_);
  last_snapshot_ = std::move(now);
  for (std::size_t p = 0; p < 2; ++p) refresh_pane(p, last_snapshot_.panes[p], before.panes[p]);
  // The queue goes before the details because it may change selected_job_, which the details are
  // formatted from.
  refresh_queue(last_snapshot_, before);
  refresh_details();
  refreshing_ = false;
  status_label_->setText(qs(last_snapshot_.status));

  // Only a difference in the count matters, so several requests between two refreshes raise the
  // window once.
  if (last_snapshot_.focus_requests != before.focus_requests) {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
  }
  if (!ready_reported_ && file_window::ready_to_report(last_snapshot_)) {
    ready_reported_ = true;
    if (std::getenv("LOOMVIEW_WINDOW_SMOKE") != nullptr) {
      std::fputs("FILE_TRANSFER_DESKTOP_READY\n", stdout);
      // Standard output to a pipe is fully buffered, so without the flush a waiting reader would
      // not get the line yet.
      std::fflush(stdout);
    }
  }
  if (!dialog_ && last_snapshot_.conflict) open_conflict_dialog(*last_snapshot_.conflict);
}

// Columns follow kKeys from 1, so "type" at index 2 marks column 3; an unknown key leaves the mark
// on column 1, the name.
void FileWindow::show_sort_arrows(std::size_t side, const PaneState& pane) {
  static constexpr std::string_view kKeys[] = {"name", "modified", "type", "size"};
  int column = 1;
  for (int c = 0; c < 4; ++c) {
    if (pane.sort_key == kKeys[c]) column = c + 1;
  }
  // Qt draws the up arrow for its descending order.
  panes_[side].list->header()->setSortIndicator(column, pane.descending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void FileWindow::refresh_pane(std::size_t side, const PaneState& now, const PaneState& before) {
  PaneView& view = panes_[side];
  view.header->setText(qs(file_window::pane_header_text(side, now)));
  if (file_window::root_folders_changed(now, before)) {
    view.roots_box->clear();
    for (const auto& root : now.root_folders) view.roots_box->addItem(qs(file_window::strip_verbatim_prefix(root)));
    // A combo box selects its first item when filled from empty; -1 leaves no root shown as
    // chosen.
    view.roots_box->setCurrentIndex(-1);
  }
  view.roots_box->setEnabled(!now.root_folders.empty());

  QTreeView* list = view.list;
  // The hint is negative for a list without rows; the floor of 1 keeps the division below valid.
  // Rows 20 pixels high in a 400 pixel viewport give 20 per page.
  const int row_height = std::max(list->sizeHintForRow(0), 1);
  const auto top_index = list->indexAt(QPoint(1, 1));
  const std::size_t top = top_index.isValid() ? static_cast<std::size_t>(top_index.row()) : 0;
  const std::size_t per_page = static_cast<std::size_t>(std::max(list->viewport()->height() / row_height, 0));

  // Under an unchanged generation the rows, scroll position and selection in the list are left
  // alone here.
  if (now.generation != before.generation) {
    const auto focused = list->currentIndex();
    // Planned while the list still holds the old rows, since top and the focused row are positions
    // in the old listing.
    const auto keep = file_window::plan_list_rebuild(
        now, before, top, per_page,
        focused.isValid() ? std::optional<std::size_t>(static_cast<std::size_t>(focused.row())) : std::nullopt);
    view.address_box->setText(qs(file_window::strip_verbatim_prefix(now.path)));
    show_sort_arrows(side, now);
    view.model->reset_entries(now.entries);
    if (!now.selection.empty()) {
      // The selection is matched by name, because an entry may sit on another row in the new
      // listing; a name that is gone selects nothing.
      const std::unordered_set<std::string> wanted(now.selection.begin(), now.selection.end());
      QItemSelection selection;
      const auto& entries = *now.entries;
      for (std::size_t r = 0; r < entries.size(); ++r) {
        if (wanted.count(entries[r].name) == 0) continue;
        const int row = static_cast<int>(r);
        selection.select(view.model->index(row, 0), view.model->index(row, 4));
      }
      list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    }
    if (keep.visible_row) list->scrollTo(view.model->index(static_cast<int>(*keep.visible_row), 1));
    if (keep.focused_name) {
      const auto& entries = *now.entries;
      for (std::size_t r = 0; r < entries.size(); ++r) {
        if (entries[r].name == *keep.focused_name) {
          list->selectionModel()->setCurrentIndex(view.model->index(static_cast<int>(r), 1),
                                                  QItemSelectionModel::NoUpdate);
          break;
        }
      }
    }
  }

  if (view.navigation_pending && file_window::navigation_finished(now, view.navigation_generation)) {
    view.navigation_pending = false;
    QWidget* focus = QApplication::focusWidget();
    // Focus goes to the list only from this pane's address box, list or button 4, so a user who
    // has moved elsewhere is not pulled back. After an error it stays where it is, for instance in
    // the address box with the typed path.
    const bool in_pane = focus == view.address_box || focus == list || focus == view.buttons[4];
    if (in_pane && now.error.empty()) {
      list->setFocus();
      const auto rows = selected_rows(side);
      const auto row = file_window::navigation_row(now.entries->size(),
                                              rows.empty() ? std::nullopt : std::optional<std::size_t>(rows.front()));
      if (row) {
        const auto index = view.model->index(static_cast<int>(*row), 1);
        list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        list->scrollTo(index);
      }
      sync_pane_selection(side);
    }
  }

  // Read again because the rebuild or the scrolling above may have moved the top row.
  const auto top_after = list->indexAt(QPoint(1, 1));
  const std::size_t top_now = top_after.isValid() ? static_cast<std::size_t>(top_after.row()) : 0;
  if (file_window::wants_more_page(now, view.more_generation, top_now, per_page)) {
    // Noted with the request, so a later refresh at the same generation can tell that the page was
    // already asked for.
    view.more_generation = now.generation;
    post(file_window::more_action(side, now));
  }
}

void FileWindow::refresh_queue(const TransferState& now, const TransferState& before) {
  const bool rebuild = file_window::job_ids_changed(now.jobs, before.jobs);
  queue_model_->update_jobs(now.jobs, rebuild);
  if (rebuild) {
    // The selection is set again by id after a rebuild: if job 7 moves from row 2 to row 0, row 0
    // is selected.
    selected_job_ = file_window::keep_selected_job(now.jobs, selected_job_);
    if (selected_job_) {
      for (std::size_t r = 0; r < now.jobs.size(); ++r) {
        if (now.jobs[r].id == *selected_job_) {
          queue_list_->selectionModel()->select(queue_model_->index(static_cast<int>(r), 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
      }
    }
  }
  // Worked out on each refresh, not just after a rebuild, since a job's state can change while the
  // ids stay the same. Resume has separate answers for its button and its menu item.
  const auto c = file_window::queue_controls(now, selected_job_);
  queue_buttons_[3]->setEnabled(c.pause);
  queue_menu_items_[0]->setEnabled(c.pause);
  queue_buttons_[4]->setEnabled(c.resume_button);
  queue_menu_items_[1]->setEnabled(c.resume_menu);
  queue_buttons_[5]->setEnabled(c.cancel);
  queue_menu_items_[2]->setEnabled(c.cancel);
  queue_menu_items_[3]->setEnabled(c.retry_menu);
}

void FileWindow::refresh_details() {
  std::string text = file_window::format_job_details(last_snapshot_.jobs, selected_job_);
  // Unchanged text leaves the box untouched, which keeps the user's scroll position and text
  // selection.
  if (text == details_text_) return;
  details_text_ = text;
  QScrollBar* bar = details_box_->verticalScrollBar();
  // Read before setPlainText(), which resets the scroll position. The scroll bar of a
  // QPlainTextEdit counts lines, not pixels, so its value serves as the first visible line.
  const int first = bar->value();
  const int lines = details_box_->document()->blockCount();
  const auto scroll = file_window::details_scroll(first, lines, details_box_->viewport()->height());
  // The box shows one line per "\r\n"; the stored text keeps the job's own line ends.
  details_box_->setPlainText(qs(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  if (scroll.keep_first_line) {
    bar->setValue(scroll.first_line);
  } else {
    details_box_->moveCursor(QTextCursor::End);
    bar->setValue(bar->maximum());
  }
}

void FileWindow::open_conflict_dialog(const file_window::PendingConflict& conflict) {
  dialog_ = std::make_unique<TransferDialog>(*this, file_window::conflict_dialog(conflict));
  QPointer<TransferDialog> d = dialog_.get();
  QPointer<FileWindow> self = this;
  // The QPointers turn null when the window or the dialog is destroyed, so a late answer does
  // nothing instead of reaching a dead object. The check box is read at the moment of the answer,
  // not when the dialog opens.
  dialog_->on_answer = [self, d](const std::string& choice) {
    if (!self || !d) return;
    self->post(file_window::conflict_answer(choice, d->apply_to_all()->isChecked()));
  };
  dialog_->show();
  dialog_->activateWindow();
}

}  // namespace loomview::file_window::qt
