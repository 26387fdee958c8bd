/*
 * Each refresh() takes a snapshot from the engine, compares it with the one before and brings the
 * controls into line; user actions travel the other way as JSON through post(), and their effect
 * shows in a later snapshot. The panes, queue and details share last_snapshot_ as the state on
 * show. A drag suspends these updates, so the rows under the mouse keep their places until it
 * ends. A conflict in the snapshot opens a single dialog, whose answer is posted like other
 * actions.
 */
#pragma once

// The File Transfer window in Qt: two explorer panes, the transfer queue, the details box and the
// status line. It presents what file_window/file_window_model decides and posts the actions that
// model builds; it never talks to the file service.

#include "file_window/transfer_engine.h"
#include "file_window/file_window_model.h"
#include "file_window/qt/entry_models.h"
#include "file_window/qt/transfer_dialog.h"

#include <QFont>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeView;

namespace loomview::file_window::qt {

struct PaneView {
  QLabel* header = nullptr;
  std::array<QPushButton*, 10> buttons{};
  QComboBox* roots_box = nullptr;
  QLineEdit* address_box = nullptr;
  QTreeView* list = nullptr;
  PaneModel* model = nullptr;
  QMenu* menu = nullptr;
  // Set while a folder change is awaited; refresh_pane() clears it once navigation_finished()
  // accepts the new snapshot against navigation_generation, even when the pane reports an error.
  bool navigation_pending = false;
  std::uint64_t navigation_generation = 0;
  // Generation for which another page of entries was last requested, empty before the first
  // request; it lets later refreshes see that the request was made.
  std::optional<std::uint64_t> more_generation;
};

class FileWindow final : public QWidget {
 public:
  explicit FileWindow(file_window::TransferEngineHandle engine);
  ~FileWindow() override;

  void refresh();
  void post(const nlohmann::json& action);

  // For tests: the controls as built.
  PaneView& pane(std::size_t side) { return panes_[side]; }
  QTreeView* queue_list() const { return queue_list_; }
  QPlainTextEdit* details_box() const { return details_box_; }
  QLabel* status_label() const { return status_label_; }
  std::array<QPushButton*, 7>& queue_buttons() { return queue_buttons_; }
  TransferDialog* dialog() const { return dialog_.get(); }
  const file_window::TransferState& last_snapshot() const { return last_snapshot_; }
  bool ready_reported() const { return ready_reported_; }
  const file_window::PaneDrag& drag() const { return drag_; }
  bool queue_expanded() const { return queue_expanded_; }
  // Set when the window has decided to quit.
  std::function<void()> on_quit;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build_pane(std::size_t side);
  void build_queue();
  void layout_controls();
  void quit();

  void refresh_pane(std::size_t side, const file_window::PaneState& now, const file_window::PaneState& before);
  void refresh_queue(const file_window::TransferState& now, const file_window::TransferState& before);
  void refresh_details();
  void open_conflict_dialog(const file_window::PendingConflict& conflict);
  void drop_closed_dialog();

  std::vector<std::size_t> selected_rows(std::size_t side) const;
  std::optional<std::size_t> first_selected_row(std::size_t side) const;
  void sync_pane_selection(std::size_t side);
  void mark_navigation(std::size_t side);
  void browse_typed_path(std::size_t side);
  void open_selected_folder(std::size_t side);
  void run_pane_command(std::size_t side, int index);
  void run_queue_button(int index);
  void show_sort_arrows(std::size_t side, const file_window::PaneState& pane);
  bool handle_list_key(std::size_t side, QKeyEvent* key);

  void begin_drag(std::size_t side);
  void update_drag(const QPoint& global);
  // Returns whether the point lies in the other pane's list. Below the last entry that is true
  // with row left as it was, so callers pass an empty row.
  bool in_target_list(const QPoint& global, std::optional<std::size_t>& row) const;
  // Ends a drag without posting an action, unlike a button release; does nothing when no drag is
  // running.
  void end_drag();

  file_window::TransferEngineHandle engine_;
  EntryIcons icons_;
  std::array<PaneView, 2> panes_;
  QTreeView* queue_list_ = nullptr;
  QueueModel* queue_model_ = nullptr;
  QMenu* queue_menu_ = nullptr;
  // Pause, resume, cancel and retry, in that order; the first three pair with queue_buttons_ 3, 4
  // and 5.
  std::array<QAction*, 4> queue_menu_items_{};
  std::array<QPushButton*, 7> queue_buttons_{};
  QPlainTextEdit* details_box_ = nullptr;
  std::string details_text_;
  QLabel* status_label_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  QFont symbol_font_;

  file_window::TransferState last_snapshot_;
  // Held by id because a job's row can shift when the queue changes; empty when no job is
  // selected.
  std::optional<std::uint64_t> selected_job_;
  bool queue_expanded_ = false;
  bool refreshing_ = false;
  bool ready_reported_ = false;
  // Stays set after the dialog closes until the next refresh() drops it; while set, no second
  // conflict dialog opens.
  std::unique_ptr<TransferDialog> dialog_;
  file_window::PaneDrag drag_;
  std::optional<std::pair<std::size_t, QPoint>> press_;
  std::optional<unsigned long> enter_released_at_;  // X time stamp of the last Enter release
};

}  // namespace loomview::file_window::qt
