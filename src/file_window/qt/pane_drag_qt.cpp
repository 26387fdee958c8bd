// The hand-made drag between the two panes: the window holds the mouse from the first move of a
// press on a selected row until the button comes up, Esc is pressed or the window loses activation.

#include "file_window/qt/file_window_qt.h"

#include "file_window/qt/qt_text.h"

#include <QLabel>
#include <QMouseEvent>
#include <QTreeView>

namespace loomview::file_window::qt {

void FileWindow::begin_drag(std::size_t side) {
  sync_pane_selection(side);
  // The count is of the selection just made, which the engine now holds.
  file_window::TransferState basis = last_snapshot_;
  basis.panes[side].selection = file_window::snapshot_transfer_state(engine_).panes[side].selection;
  drag_.begin(side, basis);
  grabMouse(Qt::ArrowCursor);
  status_label_->setText(qs(drag_.status()));
}

bool FileWindow::in_target_list(const QPoint& global, std::optional<std::size_t>& row) const {
  const QTreeView* target = panes_[drag_.target()].list;
  const QRect area(target->mapToGlobal(QPoint(0, 0)), target->size());
  if (!area.contains(global)) return false;
  const QModelIndex index = target->indexAt(target->viewport()->mapFromGlobal(global));
  if (index.isValid()) row = static_cast<std::size_t>(index.row());
  return true;
}

void FileWindow::update_drag(const QPoint& global) {
  std::optional<std::size_t> row;
  const bool inside = in_target_list(global, row);
  drag_.move(inside, row);
  panes_[drag_.target()].model->set_highlight(drag_.highlight());
  grabMouse(inside ? Qt::ArrowCursor : Qt::ForbiddenCursor);
  status_label_->setText(qs(drag_.status()));
}

void FileWindow::mouseMoveEvent(QMouseEvent* event) {
  if (drag_.dragging()) {
    update_drag(event->globalPosition().toPoint());
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void FileWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (drag_.dragging() && event->button() == Qt::LeftButton) {
    std::optional<std::size_t> row;
    const bool inside = in_target_list(event->globalPosition().toPoint(), row);
    const std::size_t target = drag_.target();
    auto action = drag_.release(inside, row);
    panes_[target].model->set_highlight(std::nullopt);
    releaseMouse();
    if (action) post(*action);
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void FileWindow::end_drag() {
  if (!drag_.dragging()) return;
  const std::size_t target = drag_.target();
  drag_.cancel();
  panes_[target].model->set_highlight(std::nullopt);
  releaseMouse();
}

}  // namespace loomview::file_window::qt
