/*
 * Shows a two-pane file transfer window over a transfer engine: snapshots of the engine's state
 * come in, and JSON actions go out through post. A timer calls refresh, which compares a new
 * snapshot with last_snapshot_ and updates panes, queue, details and dialogs. Input handlers work
 * from what is on screen and post actions, whose effect shows at a later refresh. While refresh
 * changes the widgets, refreshing_ is set, so that signals caused by the program itself are not
 * taken for user input. build_file_transfer_window reads the session URL, starts the worker and
 * runs the event loop.
 */
#include "transfer_window/transfer_window_qt.h"

#include "common/error.h"
#include "native/file_service_client.h"
#include "native/listing.h"
#include "native/path_text.h"
#include "native/window_commands.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

#include "platform/display_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

namespace loomview::transfer_window {
namespace {

using native::Entry;
using native::PaneState;
using native::TransferState;
using nlohmann::json;

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string us(const QString& text) { return text.toStdString(); }

void place(QWidget& widget, const native::Rect& r) { widget.setGeometry(r.x, r.y, r.width, r.height); }

// Once this many extensions are cached, icons for further ones are still looked up but not stored,
// so folders full of unusual extensions cannot make the map grow without end.
constexpr std::size_t kIconCacheLimit = 512;

// Outside text shown in a message box stays text: a name that looks like markup is not rendered.
QMessageBox::StandardButton ask(const std::string& title, const std::string& text, bool question) {
  QMessageBox box(QMessageBox::Information, qs(title), qs(text),
                  question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

QLabel* plain_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// ---- Icons and models ---------------------------------------------------------------------------

QIcon EntryIcons::icon_for(const Entry& entry) {
  if (!loaded_) {
    folder_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    file_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    loaded_ = true;
  }
  if (entry.directory) return folder_;
  std::string_view ext;
  if (!native::name_extension(entry.name, ext) || ext.empty()) return file_;
  // Lower case makes "JPG" and "jpg" share one cache entry.
  const std::string key = QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size())).toLower().toStdString();
  if (auto it = by_extension_.find(key); it != by_extension_.end()) return it->second;
  static const QMimeDatabase mime;
  // MatchExtension goes by the name alone, so a made-up name such as "file.txt" is enough and no
  // such file has to exist.
  const auto type = mime.mimeTypeForFile(qs("file." + key), QMimeDatabase::MatchExtension);
  // Falls back from the icon of the exact type to that of its general kind, and then to the plain
  // file icon, when the theme lacks one.
  QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), file_));
  if (by_extension_.size() < kIconCacheLimit) by_extension_.emplace(key, icon);
  return icon;
}

PaneModel::PaneModel(EntryIcons& icons, QObject* parent) : QAbstractTableModel(parent), icons_(icons) {}

// A model reset makes the view drop its selection and current row, so refresh_pane works out what
// to keep before this call and restores it afterwards. The highlight is a row number and would
// mean another entry in the new list.
void PaneModel::reset_entries(native::EntryList entries) {
  beginResetModel();
  entries_ = std::move(entries);
  highlight_.reset();
  endResetModel();
}

void PaneModel::set_highlight(std::optional<std::size_t> row) {
  // update_drag calls this on every mouse move, so an unchanged row returns without a repaint.
  if (row == highlight_) return;
  const auto old = highlight_;
  highlight_ = row;
  // The old row has to be repainted to lose its colour and the new one to gain it; the size check
  // skips a row the current list does not have.
  for (const auto& r : {old, row}) {
    if (r && *r < entries_->size()) {
      emit dataChanged(index(static_cast<int>(*r), 0), index(static_cast<int>(*r), 4));
    }
  }
}

int PaneModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children. A tree view also asks with a valid parent, and any answer but 0 would
  // give it nested rows.
  return parent.isValid() ? 0 : static_cast<int>(entries_->size());
}
int PaneModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant PaneModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= entries_->size()) return {};
  const Entry& e = (*entries_)[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case 1: return qs(e.name);
      case 2: return qs(native::format_modified_time(e.modified));
      case 3: return qs(native::entry_type_text(e));
      case 4: return qs(native::entry_size_text(e));
      default: return QString();
    }
  }
  if (role == Qt::DecorationRole && index.column() == 0) return icons_.icon_for(e);
  // The drop target borrows the selection colours without being selected, so the other pane's real
  // selection stays as it is.
  if (role == Qt::BackgroundRole && highlight_ && *highlight_ == static_cast<std::size_t>(index.row())) {
    return QApplication::palette().highlight();
  }
  if (role == Qt::ForegroundRole && highlight_ && *highlight_ == static_cast<std::size_t>(index.row())) {
    return QApplication::palette().highlightedText();
  }
  return {};
}

QVariant PaneModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 5) return {};
  return qs(native::kPaneColumns[static_cast<std::size_t>(section)].header);
}

// Without a rebuild only columns 1 to 3 are announced as changed, so the view keeps its selection
// and scroll position. The caller must ask for a rebuild when jobs were added, removed or
// reordered, because no row changes are announced otherwise; refresh_queue decides that with
// job_ids_changed.
void QueueModel::update_jobs(const std::vector<native::TransferJob>& jobs, bool rebuild) {
  if (rebuild) {
    beginResetModel();
    jobs_ = jobs;
    endResetModel();
    return;
  }
  jobs_ = jobs;
  if (!jobs_.empty()) emit dataChanged(index(0, 1), index(static_cast<int>(jobs_.size()) - 1, 3));
}

int QueueModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(jobs_.size());
}
int QueueModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 6; }

QVariant QueueModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || static_cast<std::size_t>(index.row()) >= jobs_.size()) return {};
  const auto& job = jobs_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case 0: return qs(native::job_names_text(job));
    case 1: return qs(native::job_direction_text(job));
    case 2: return qs(job.state);
    case 3: return qs(native::format_progress_text(job.bytes_done, job.bytes_total));
    case 4: return qs(native::strip_verbatim_prefix(job.source_folder));
    case 5: return qs(native::strip_verbatim_prefix(job.destination));
    default: return {};
  }
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 6) return {};
  return qs(native::kQueueColumns[static_cast<std::size_t>(section)].header);
}

// ---- Dialogs ------------------------------------------------------------------------------------

TransferDialog::TransferDialog(TransferWindow& owner, const native::DialogSpec& spec) : QDialog(&owner) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setWindowModality(Qt::WindowModal);
  setWindowTitle(qs(spec.title));
  setFixedSize(native::kDialogClient.width, native::kDialogClient.height);
  move(native::kDialogClient.x, native::kDialogClient.y);
  auto* message = plain_label(this);
  message->setText(qs(spec.message));
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  place(*message, native::kDialogMessage);
  name_box_ = new QLineEdit(this);
  place(*name_box_, native::kDialogNameBox);
  name_box_->setText(qs(spec.name_text));
  // The name box and the check box are created in every case and only hidden when not wanted, so
  // an answer handler can read them without a null test.
  name_box_->setVisible(spec.name_box);
  apply_to_all_ = new QCheckBox(QStringLiteral("Apply to remaining conflicts"), this);
  place(*apply_to_all_, native::kDialogApplyToAll);
  apply_to_all_->setVisible(spec.apply_to_all);
  for (std::size_t k = 0; k < spec.buttons.size(); ++k) {
    auto* button = new QPushButton(qs(spec.buttons[k].label), this);
    // No button is a default one, so that Enter typed in the name box does not press one.
    button->setAutoDefault(false);
    button->setDefault(false);
    place(*button, native::dialog_button_rect(k));
    // The lambda keeps its own copy, because spec may be a temporary that is gone by the time the
    // button is clicked.
    const std::string choice = spec.buttons[k].choice;
    connect(button, &QPushButton::clicked, this, [this, choice] { answer(choice); });
    buttons_.push_back(button);
  }
}

// QDialog would close on Escape and look for a default button on Enter. Both keys are swallowed
// here, so a key press meant for the list behind cannot answer a dialog that has just appeared.
void TransferDialog::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: event->accept(); return;
    default: QDialog::keyPressEvent(event);
  }
}

void TransferDialog::closeEvent(QCloseEvent* event) {
  // Closing from the title bar counts as cancel, unless an answer has already been given.
  if (!closed_) answer("cancel");
  event->accept();
}

void TransferDialog::answer(const std::string& choice) {
  if (closed_) return;
  // Set before the callback runs, so that a handler leading back here cannot give a second answer.
  closed_ = true;
  if (on_answer) on_answer(choice);
  // The dialog is only hidden, since this may run inside a signal of its own button.
  // drop_closed_dialog deletes it at the next refresh.
  hide();
}

// ---- The window ---------------------------------------------------------------------------------

TransferWindow::TransferWindow(native::TransferEngineHandle engine) : engine_(std::move(engine)) {
  last_snapshot_.status.clear();
  setWindowTitle(qs(native::kTransferWindowTitle));
  setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  setMinimumSize(native::kMinimumWidth, native::kMinimumHeight);
  setGeometry(300, 300, 1240, 800);
  symbol_font_.setFamilies({QStringLiteral("Segoe UI Symbol"), QStringLiteral("Symbola")});
  symbol_font_.setPixelSize(18);
  build_pane(0);
  build_pane(1);
  build_queue();
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(native::kRefreshIntervalMs);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
  refresh_timer_->start();
  // A filter on the application sees the events of all its widgets, which Escape during a drag and
  // the release of Enter need wherever the focus is. The lists and address boxes also get a filter
  // of their own in build_pane, so an event of theirs that is let through reaches eventFilter
  // twice; what is done for such an event must bear repeating.
  qApp->installEventFilter(this);
  // Comes after the three build calls because it places the controls that they create.
  layout_controls();
}

TransferWindow::~TransferWindow() {
  // The filter and the mouse grab go while the child widgets still exist: end_drag touches the
  // target pane's model, which the base class destructor deletes later.
  qApp->removeEventFilter(this);
  end_drag();
}

void TransferWindow::build_pane(std::size_t side) {
  PaneView& pane = panes_[side];
  pane.header = plain_label(this);
  pane.header->setText(qs(native::kStatusConnecting));
  pane.roots_box = new QComboBox(this);
  // Stays disabled until a refresh brings root folders to choose from.
  pane.roots_box->setEnabled(false);
  pane.address_box = new QLineEdit(this);
  pane.list = new QTreeView(this);
  pane.model = new PaneModel(icons_, pane.list);
  pane.list->setModel(pane.model);
  pane.list->setRootIsDecorated(false);
  pane.list->setItemsExpandable(false);
  pane.list->setUniformRowHeights(true);
  // The engine does the sorting. The header only reports clicks and shows an arrow, so Qt's own
  // sorting stays off.
  pane.list->setSortingEnabled(false);
  pane.list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  pane.list->setSelectionBehavior(QAbstractItemView::SelectRows);
  pane.list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  pane.list->setContextMenuPolicy(Qt::CustomContextMenu);
  // Dragging between the panes is done by eventFilter and drag_, and Qt's item drag would compete
  // for the same mouse moves.
  pane.list->setDragEnabled(false);
  pane.list->header()->setSectionsClickable(true);
  pane.list->header()->setSortIndicatorShown(true);
  pane.list->header()->setStretchLastSection(false);
  for (std::size_t c = 0; c < native::kPaneColumns.size(); ++c) {
    pane.list->setColumnWidth(static_cast<int>(c), native::kPaneColumns[c].width);
  }
  const auto texts = native::pane_button_texts(side);
  for (int i = 0; i < 10; ++i) {
    auto* button = new QPushButton(qs(native::toolbar_glyph(texts[static_cast<std::size_t>(i)].caption)), this);
    button->setToolTip(qs(texts[static_cast<std::size_t>(i)].tooltip));
    button->setFont(symbol_font_);
    button->setAutoDefault(false);
    pane.buttons[static_cast<std::size_t>(i)] = button;
    // Button 4 acts on the typed path, not on a command word. refresh_pane uses the same index
    // when it checks whether the focus is still in the pane, so moving this button means changing
    // both places.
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
  const auto items = native::pane_menu_texts(side);
  // Menu item k runs the command of toolbar button k + 5, so item 0 is button 5 and item 4 is
  // button 9. The menu texts must keep the order of those buttons.
  for (int k = 0; k < 5; ++k) {
    pane.menu->addAction(qs(items[static_cast<std::size_t>(k)]), this, [this, side, k] { run_pane_command(side, k + 5); });
  }

  connect(pane.roots_box, qOverload<int>(&QComboBox::activated), this, [this, side](int index) {
    if (refreshing_ || index < 0) return;
    // The path is taken from the snapshot and not from the box, whose labels have gone through
    // strip_verbatim_prefix. The index fits because refresh_pane adds the items in the order of
    // root_folders.
    const auto& roots = last_snapshot_.panes[side].root_folders;
    if (static_cast<std::size_t>(index) >= roots.size()) return;
    post({{"action", "browse"}, {"side", side}, {"path", roots[static_cast<std::size_t>(index)]}});
  });
  connect(pane.list, &QTreeView::doubleClicked, this, [this, side](const QModelIndex&) {
    if (!refreshing_) open_selected_folder(side);
  });
  connect(pane.list->header(), &QHeaderView::sectionClicked, this, [this, side](int column) {
    // The header has already turned its arrow on the click; this puts it back. It moves for good
    // when refresh_pane sees a new generation with the new order.
    show_sort_arrows(side, last_snapshot_.panes[side]);  // the engine's order decides the arrow
    if (refreshing_) return;
    if (auto action = native::sort_action(side, column)) post(*action);
  });
  auto sync = [this, side] {
    if (!refreshing_) sync_pane_selection(side);
  };
  // The selection model comes from setModel above. Setting another model later would create a new
  // one and leave these connections on the old.
  connect(pane.list->selectionModel(), &QItemSelectionModel::selectionChanged, this, sync);
  connect(pane.list->selectionModel(), &QItemSelectionModel::currentChanged, this, sync);
  connect(pane.list, &QTreeView::customContextMenuRequested, this, [this, side](const QPoint&) {
    if (!refreshing_) panes_[side].menu->popup(QCursor::pos());
  });
  // Key events go to the list itself, but mouse events go to its viewport, so both need the
  // filter.
  pane.list->installEventFilter(this);
  pane.list->viewport()->installEventFilter(this);
  pane.address_box->installEventFilter(this);
}

void TransferWindow::build_queue() {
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
  for (std::size_t c = 0; c < native::kQueueColumns.size(); ++c) {
    queue_list_->setColumnWidth(static_cast<int>(c), native::kQueueColumns[c].width);
  }
  queue_menu_ = new QMenu(this);
  for (int k = 0; k < 4; ++k) {
    queue_menu_items_[static_cast<std::size_t>(k)] =
        queue_menu_->addAction(qs(native::kQueueMenuTexts[static_cast<std::size_t>(k)]), this, [this, k] {
          if (!selected_job_) return;
          // The words follow the order of kQueueMenuTexts, and refresh_queue enables the items by
          // the same positions, so the three must change together.
          static constexpr const char* kWords[] = {"pause", "resume", "cancel", "retry"};
          post({{"action", kWords[k]}, {"id", *selected_job_}});
        });
  }
  connect(queue_list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    // refresh_queue selects a row again after a rebuild; without this test that would write to
    // selected_job_ from here as well.
    if (refreshing_) return;
    const auto rows = queue_list_->selectionModel()->selectedRows();
    std::optional<std::size_t> first;
    for (const auto& r : rows) {
      if (!first || static_cast<std::size_t>(r.row()) < *first) first = static_cast<std::size_t>(r.row());
    }
    // The job is remembered by its id, not its row, so the choice survives when rows move. With
    // nothing selected, first is empty.
    selected_job_ = native::job_at_row(last_snapshot_.jobs, first);
  });
  connect(queue_list_, &QTreeView::customContextMenuRequested, this, [this](const QPoint&) {
    if (!refreshing_) queue_menu_->popup(QCursor::pos());
  });

  details_box_ = new QPlainTextEdit(this);
  details_box_->setReadOnly(true);
  details_box_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Bars that are always shown keep the viewport's height independent of the text, and
  // refresh_details uses that height to decide how to scroll.
  details_box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  details_box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  status_label_ = plain_label(this);
  const auto texts = native::queue_button_texts();
  for (int k = 0; k < 7; ++k) {
    auto* button = new QPushButton(qs(native::toolbar_glyph(texts[static_cast<std::size_t>(k)].caption)), this);
    button->setToolTip(qs(texts[static_cast<std::size_t>(k)].tooltip));
    button->setFont(symbol_font_);
    button->setAutoDefault(false);
    queue_buttons_[static_cast<std::size_t>(k)] = button;
    connect(button, &QPushButton::clicked, this, [this, k] {
      if (!refreshing_) run_queue_button(k);
    });
  }
}

// The whole geometry follows from the window size and queue_expanded_, so this must run again
// whenever either changes, as resizeEvent and queue button 6 do.
void TransferWindow::layout_controls() {
  const auto l = native::layout_transfer_window(width(), height(), queue_expanded_);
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

void TransferWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layout_controls();
}

void TransferWindow::post(const json& action) { native::queue_transfer_action(engine_, action); }

void TransferWindow::quit() {
  // Stopped first, so that no further refresh starts while the event loop is winding down.
  refresh_timer_->stop();
  if (on_quit) on_quit();
}

void TransferWindow::closeEvent(QCloseEvent* event) {
  // The event is refused in every case: the window does not close by itself, but goes when quit
  // ends the event loop.
  event->ignore();
  if (dialog_ && !dialog_->closed()) return;  // the dialog answers first
  // Taken fresh, because last_snapshot_ may be older than a job that has started or ended since
  // the last refresh.
  const TransferState fresh = native::snapshot_transfer_state(engine_);
  if (native::close_needs_confirmation(fresh.jobs) &&
      ask(std::string(native::kCloseTitle), std::string(native::kCloseText), true) != QMessageBox::Yes) {
    return;
  }
  // Posted before quit, so that the engine is handed the cancel before the event loop is told to
  // end.
  post({{"action", "cancel"}});
  quit();
}

void TransferWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A window that is no longer active may not get the button release that would finish the drag,
  // so the drag is dropped with its mouse grab and highlight.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow() && drag_.dragging()) end_drag();
}

// ---- Pane commands ------------------------------------------------------------------------------

std::vector<std::size_t> TransferWindow::selected_rows(std::size_t side) const {
  std::vector<std::size_t> rows;
  const auto* model = panes_[side].list->selectionModel();
  for (const auto& range : model->selection()) {
    if (range.parent().isValid()) continue;
    for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(static_cast<std::size_t>(r));
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::optional<std::size_t> TransferWindow::first_selected_row(std::size_t side) const {
  const auto rows = selected_rows(side);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void TransferWindow::sync_pane_selection(std::size_t side) {
  // A row number means something only against one listing, so the generation of the listing on
  // screen goes along with the rows.
  post(native::select_action(side, selected_rows(side), last_snapshot_.panes[side].generation));
}

// Records the generation from before a navigation, which refresh_pane later hands to
// navigation_finished to tell whether the new listing is there. It must run before the action is
// posted: afterwards the engine might already have moved on, and the new generation would be taken
// for the old one.
void TransferWindow::mark_navigation(std::size_t side) {
  const TransferState fresh = native::snapshot_transfer_state(engine_);
  panes_[side].navigation_pending = true;
  panes_[side].navigation_generation = fresh.panes[side].generation;
}

void TransferWindow::browse_typed_path(std::size_t side) {
  mark_navigation(side);
  post(native::browse_action(side, us(panes_[side].address_box->text())));
}

void TransferWindow::open_selected_folder(std::size_t side) {
  if (!native::opens_folder(last_snapshot_.panes[side], first_selected_row(side))) return;
  // The open action names only the side, so the engine must be told the selection first.
  sync_pane_selection(side);
  mark_navigation(side);
  post({{"action", "open"}, {"side", side}});
}

void TransferWindow::run_pane_command(std::size_t side, int index) {
  // Comes first because the actions posted by word carry only the side and depend on the selection
  // the engine holds.
  sync_pane_selection(side);
  const PaneState& pane = last_snapshot_.panes[side];
  const auto entry = native::first_selected_entry(pane, first_selected_row(side));
  const std::string_view word = native::pane_command_word(index);
  switch (native::pane_command_effect(word, entry)) {
    case native::PaneCommandEffect::post: post({{"action", word}, {"side", side}}); break;
    case native::PaneCommandEffect::name_dialog: {
      // One dialog at a time. dialog_ stays set after an answer until drop_closed_dialog runs, so
      // a command given in that short time opens nothing.
      if (dialog_) return;
      const std::string command(word);
      const std::string entry_name = entry ? entry->name : std::string();
      dialog_ = std::make_unique<TransferDialog>(*this, native::name_dialog(command, entry_name));
      // The folder, like the command and entry name, is copied now. Refreshes go on while the
      // dialog is open, and the answer has to apply to what the user saw when opening it.
      const std::string folder = pane.path;
      QPointer<TransferDialog> d = dialog_.get();
      // Guarded pointers turn null when their object is deleted, so a late answer finds that out
      // instead of using a dead window or dialog.
      QPointer<TransferWindow> self = this;
      dialog_->on_answer = [self, d, command, side, folder, entry_name](const std::string& choice) {
        if (!self || !d) return;
        if (auto action = native::name_answer(command, side, choice, us(d->name_box()->text()), folder, entry_name)) {
          self->post(*action);
        }
      };
      dialog_->show();
      dialog_->activateWindow();
      dialog_->name_box()->setFocus();
      // With the whole name selected, typing replaces it at once.
      dialog_->name_box()->selectAll();
      break;
    }
    case native::PaneCommandEffect::delete_confirmation:
      if (ask(std::string(native::kDeleteTitle), native::delete_text(entry->name), true) == QMessageBox::Yes) {
        post(native::delete_action(side, pane.path, entry->name));
      }
      break;
    case native::PaneCommandEffect::properties:
      ask(entry->name, native::properties_text(us(panes_[side].address_box->text()), *entry), false);
      break;
    case native::PaneCommandEffect::nothing: break;
  }
}

void TransferWindow::run_queue_button(int index) {
  switch (index) {
    case 0: post({{"action", "cancel"}}); break;
    case 1: post({{"action", "clear"}}); break;
    case 2:
      // Looks at fresh jobs, so that a failure since the last refresh can be retried as well.
      if (auto id = native::retry_last_failed(native::snapshot_transfer_state(engine_).jobs)) {
        post({{"action", "retry"}, {"id", *id}});
      }
      break;
    case 3:
    case 4:
    case 5:
      if (selected_job_) {
        static constexpr const char* kWords[] = {"pause", "resume", "cancel"};
        // Buttons 3 to 5 map to words 0 to 2: index 4 gives kWords[1], "resume".
        post({{"action", kWords[index - 3]}, {"id", *selected_job_}});
      }
      break;
    case 6:
      // A matter of layout alone; the engine is not told.
      queue_expanded_ = !queue_expanded_;
      layout_controls();
      break;
    default: break;
  }
}

// Returns true when the key has been dealt with. On false the event goes on to the tree view,
// which keeps its own keys such as the arrows.
bool TransferWindow::handle_list_key(std::size_t side, QKeyEvent* key) {
  const bool ctrl = key->modifiers() & Qt::ControlModifier;
  if (ctrl) {
    switch (key->key()) {
      // Nothing is posted here, since the change of selection reaches the engine through the
      // selectionChanged connection.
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
    // Going up and reloading count as navigation, so refresh_pane settles focus and selection when
    // the listing arrives. The mark is set before anything is posted, as mark_navigation requires.
    mark_navigation(side);
    sync_pane_selection(side);
    post({{"action", key->key() == Qt::Key_Backspace ? "up" : "refresh"}, {"side", side}});
    return true;
  }
  return false;
}

bool TransferWindow::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Noted for whichever widget the release belongs to, as the press that follows is compared
    // with this time below.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) enter_released_at_ = key->timestamp();
  }
  // During a drag Escape only ends the drag; returning true keeps it from the widget that has the
  // focus.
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
        // A repeated press does nothing but is still consumed below. Otherwise holding Enter would
        // open folder after folder as each new listing appeared.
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
    if (watched == pane.list->viewport()) {
      // A press soon after a click arrives as a double-click; either may start a drag.
      if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Kept in global coordinates, together with the pane where the press began; a drag starts
        // only from moves in that same pane.
        if (mouse->button() == Qt::LeftButton) press_ = std::make_pair(side, mouse->globalPosition().toPoint());
      } else if (type == QEvent::MouseMove && press_ && press_->first == side && !drag_.dragging()) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A drag needs the button still down, enough movement and something selected. The distance
        // is |dx| + |dy|: with a start distance of 10, a move of 6 across and 4 down is enough, so
        // small shakes during a click start nothing.
        if ((mouse->buttons() & Qt::LeftButton) &&
            (mouse->globalPosition().toPoint() - press_->second).manhattanLength() >= QApplication::startDragDistance() &&
            !selected_rows(side).empty()) {
          // Cleared so that one press starts one drag. Returning true keeps the list from treating
          // the move as a change of its selection.
          press_.reset();
          begin_drag(side);
          return true;
        }
      } else if (type == QEvent::MouseButtonRelease) {
        press_.reset();
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Drag between panes -------------------------------------------------------------------------

void TransferWindow::begin_drag(std::size_t side) {
  sync_pane_selection(side);
  // The count is of the selection just made, which the engine now holds.
  TransferState basis = last_snapshot_;
  // Only the selection is fresh. The entries stay those of last_snapshot_, because the rows found
  // under the pointer refer to the list on screen.
  basis.panes[side].selection = native::snapshot_transfer_state(engine_).panes[side].selection;
  drag_.begin(side, basis);
  // With the mouse grabbed, moves and the release come to this window's own mouse handlers and not
  // to the list under the pointer, even outside the window.
  grabMouse(Qt::ArrowCursor);
  status_label_->setText(qs(drag_.status()));
}

// The result says whether the pointer is over the target list at all, while row is set only over
// an entry. True with an empty row therefore means a place in the list without an entry.
bool TransferWindow::in_target_list(const QPoint& global, std::optional<std::size_t>& row) const {
  const QTreeView* target = panes_[drag_.target()].list;
  const QRect area(target->mapToGlobal(QPoint(0, 0)), target->size());
  if (!area.contains(global)) return false;
  const QModelIndex index = target->indexAt(target->viewport()->mapFromGlobal(global));
  if (index.isValid()) row = static_cast<std::size_t>(index.row());
  return true;
}

void TransferWindow::update_drag(const QPoint& global) {
  std::optional<std::size_t> row;
  const bool inside = in_target_list(global, row);
  drag_.move(inside, row);
  panes_[drag_.target()].model->set_highlight(drag_.highlight());
  // Grabbing again while the grab is held just changes the cursor.
  grabMouse(inside ? Qt::ArrowCursor : Qt::ForbiddenCursor);
  status_label_->setText(qs(drag_.status()));
}

void TransferWindow::mouseMoveEvent(QMouseEvent* event) {
  if (drag_.dragging()) {
    update_drag(event->globalPosition().toPoint());
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void TransferWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (drag_.dragging() && event->button() == Qt::LeftButton) {
    std::optional<std::size_t> row;
    const bool inside = in_target_list(event->globalPosition().toPoint(), row);
    // Read while the drag is still on, because the highlight has to be cleared in that pane after
    // release has ended it.
    const std::size_t target = drag_.target();
    auto action = drag_.release(inside, row);
    panes_[target].model->set_highlight(std::nullopt);
    releaseMouse();
    if (action) post(*action);
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void TransferWindow::end_drag() {
  // Lets the destructor and other callers use this without knowing whether a drag is on, and keeps
  // releaseMouse for a grab that begin_drag made.
  if (!drag_.dragging()) return;
  const std::size_t target = drag_.target();
  drag_.cancel();
  panes_[target].model->set_highlight(std::nullopt);
  releaseMouse();
}

// ---- Refresh ------------------------------------------------------------------------------------

void TransferWindow::drop_closed_dialog() {
  if (!dialog_ || !dialog_->closed()) return;
  // The unique_ptr gives up the dialog and deleteLater leaves the deletion to the event loop,
  // after events still under way have finished. Clearing dialog_ is also what allows the next
  // dialog to open.
  dialog_.release()->deleteLater();
  activateWindow();
  setFocus();
}

void TransferWindow::refresh() {
  // Runs before the drag and conflict checks, so an answered dialog no longer blocks a new one
  // further down.
  drop_closed_dialog();
  TransferState now = native::snapshot_transfer_state(engine_);
  if (now.closing) {
    quit();
    return;
  }
  // The lists stand still during a drag, since the highlight and the drop use row numbers.
  // last_snapshot_ is left alone too, so the first refresh after the drag compares with what is
  // really on screen and misses no change.
  if (drag_.dragging()) return;
  refreshing_ = true;
  // before is what the widgets show and last_snapshot_ what they are to show. It is replaced first
  // because helpers called below, such as refresh_details and sync_pane_selection, read the
  // member.
  TransferState before = std::move(last_snapshot_);
  last_snapshot_ = std::move(now);
  for (std::size_t p = 0; p < 2; ++p) refresh_pane(p, last_snapshot_.panes[p], before.panes[p]);
  refresh_queue(last_snapshot_, before);
  refresh_details();
  refreshing_ = false;
  status_label_->setText(qs(last_snapshot_.status));

  // The count is compared with the earlier one, so a request raises the window once and not at
  // every refresh.
  if (last_snapshot_.focus_requests != before.focus_requests) {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
  }
  if (!ready_reported_ && native::ready_to_report(last_snapshot_)) {
    ready_reported_ = true;
    // Written once, and flushed because output to a pipe is buffered and the line would otherwise
    // not reach its reader yet.
    if (std::getenv("LOOMVIEW_WINDOW_SMOKE") != nullptr) {
      std::fputs("FILE_TRANSFER_DESKTOP_READY\n", stdout);
      std::fflush(stdout);
    }
  }
  // A conflict waits while another dialog is open; a later refresh picks it up if the snapshot
  // still holds it.
  if (!dialog_ && last_snapshot_.conflict) open_conflict_dialog(*last_snapshot_.conflict);
}

void TransferWindow::show_sort_arrows(std::size_t side, const PaneState& pane) {
  static constexpr std::string_view kKeys[] = {"name", "modified", "type", "size"};
  // Column 0 holds the icon, so key c belongs to column c + 1: "size" is index 3 and column 4. An
  // unknown key leaves the arrow on the name column.
  int column = 1;
  for (int c = 0; c < 4; ++c) {
    if (pane.sort_key == kKeys[c]) column = c + 1;
  }
  // Qt draws the up arrow for its descending order.
  panes_[side].list->header()->setSortIndicator(column, pane.descending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// Rebuilds the costly parts only when needed: the root folders when they differ, and the list when
// its generation number does. The steps depend on their order: the view is measured first, then
// the list is rebuilt, a finished navigation settles the focus, and the view is measured again to
// see whether more entries are wanted.
void TransferWindow::refresh_pane(std::size_t side, const PaneState& now, const PaneState& before) {
  PaneView& view = panes_[side];
  view.header->setText(qs(native::pane_header_text(side, now)));
  if (native::root_folders_changed(now, before)) {
    view.roots_box->clear();
    for (const auto& root : now.root_folders) view.roots_box->addItem(qs(native::strip_verbatim_prefix(root)));
    // Filling an empty combo box selects its first item; -1 undoes that, so no root folder appears
    // to be chosen.
    view.roots_box->setCurrentIndex(-1);
  }
  view.roots_box->setEnabled(!now.root_folders.empty());

  QTreeView* list = view.list;
  // sizeHintForRow returns -1 for an empty list, and the lower bound of 1 keeps the division below
  // valid.
  const int row_height = std::max(list->sizeHintForRow(0), 1);
  // The point just inside the corner finds the first visible row. It is taken before a rebuild,
  // which loses the scroll position.
  const auto top_index = list->indexAt(QPoint(1, 1));
  const std::size_t top = top_index.isValid() ? static_cast<std::size_t>(top_index.row()) : 0;
  const std::size_t per_page = static_cast<std::size_t>(std::max(list->viewport()->height() / row_height, 0));

  if (now.generation != before.generation) {
    const auto focused = list->currentIndex();
    // Planned while the view still shows the old list. The focused entry is kept by name, because
    // its row may differ in the new listing.
    const auto keep = native::plan_list_rebuild(
        now, before, top, per_page,
        focused.isValid() ? std::optional<std::size_t>(static_cast<std::size_t>(focused.row())) : std::nullopt);
    view.address_box->setText(qs(native::strip_verbatim_prefix(now.path)));
    show_sort_arrows(side, now);
    view.model->reset_entries(now.entries);
    if (!now.selection.empty()) {
      // The engine keeps the selection as names, so the rows are looked up in the new list. They
      // are gathered in one QItemSelection and applied together, and refreshing_ keeps the change
      // from being posted back.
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
          // NoUpdate moves only the current row and leaves the selection restored above as it is.
          list->selectionModel()->setCurrentIndex(view.model->index(static_cast<int>(r), 1),
                                                  QItemSelectionModel::NoUpdate);
          break;
        }
      }
    }
  }

  if (view.navigation_pending && native::navigation_finished(now, view.navigation_generation)) {
    view.navigation_pending = false;
    QWidget* focus = QApplication::focusWidget();
    // When the navigation ends, the focus moves to the list only if it is still in this pane's
    // controls. A user who has gone elsewhere meanwhile is not pulled back, and after an error the
    // focus stays where it was.
    const bool in_pane = focus == view.address_box || focus == list || focus == view.buttons[4];
    if (in_pane && now.error.empty()) {
      list->setFocus();
      const auto rows = selected_rows(side);
      const auto row = native::navigation_row(now.entries->size(),
                                              rows.empty() ? std::nullopt : std::optional<std::size_t>(rows.front()));
      if (row) {
        const auto index = view.model->index(static_cast<int>(*row), 1);
        list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        list->scrollTo(index);
      }
      // refreshing_ is still set, so the signals of the change above posted nothing; the new
      // selection has to be sent by hand.
      sync_pane_selection(side);
    }
  }

  // Measured again, as the rebuild or the finished navigation may have scrolled the list.
  const auto top_after = list->indexAt(QPoint(1, 1));
  const std::size_t top_now = top_after.isValid() ? static_cast<std::size_t>(top_after.row()) : 0;
  if (native::wants_more_page(now, view.more_generation, top_now, per_page)) {
    // Remembers for which generation more entries were requested. wants_more_page gets this value,
    // so that the next timer ticks need not repeat the request.
    view.more_generation = now.generation;
    post(native::more_action(side, now));
  }
}

void TransferWindow::refresh_queue(const TransferState& now, const TransferState& before) {
  const bool rebuild = native::job_ids_changed(now.jobs, before.jobs);
  // The model must have its new rows before the selection is restored below.
  queue_model_->update_jobs(now.jobs, rebuild);
  if (rebuild) {
    // A rebuild has cleared the view's selection, so the chosen job is found again by its id;
    // without one, nothing is selected.
    selected_job_ = native::keep_selected_job(now.jobs, selected_job_);
    if (selected_job_) {
      for (std::size_t r = 0; r < now.jobs.size(); ++r) {
        if (now.jobs[r].id == *selected_job_) {
          queue_list_->selectionModel()->select(queue_model_->index(static_cast<int>(r), 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
      }
    }
  }
  // Worked out at every refresh, as a job can change its state while the list of ids stays the
  // same. Resume has one flag for the button and another for the menu item, so the two can differ.
  const auto c = native::queue_controls(now, selected_job_);
  queue_buttons_[3]->setEnabled(c.pause);
  queue_menu_items_[0]->setEnabled(c.pause);
  queue_buttons_[4]->setEnabled(c.resume_button);
  queue_menu_items_[1]->setEnabled(c.resume_menu);
  queue_buttons_[5]->setEnabled(c.cancel);
  queue_menu_items_[2]->setEnabled(c.cancel);
  queue_menu_items_[3]->setEnabled(c.retry_menu);
}

void TransferWindow::refresh_details() {
  std::string text = native::format_job_details(last_snapshot_.jobs, selected_job_);
  // Unchanged text is not set again, which would throw away the reader's scroll position and
  // marked text at every tick.
  if (text == details_text_) return;
  details_text_ = text;
  QScrollBar* bar = details_box_->verticalScrollBar();
  // Read before setPlainText, which resets the position. The vertical bar of a QPlainTextEdit
  // counts lines, so with wrapping off its value is the first visible line.
  const int first = bar->value();
  const int lines = details_box_->document()->blockCount();
  const auto scroll = native::details_scroll(first, lines, details_box_->viewport()->height());
  // The box shows one line per "\r\n"; the stored text keeps the job's own line ends.
  details_box_->setPlainText(qs(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  if (scroll.keep_first_line) {
    bar->setValue(scroll.first_line);
  } else {
    // Otherwise the box follows the end of the text, so that newly added lines stay in view.
    details_box_->moveCursor(QTextCursor::End);
    bar->setValue(bar->maximum());
  }
}

void TransferWindow::open_conflict_dialog(const native::PendingConflict& conflict) {
  // conflict refers into last_snapshot_, which later refreshes replace, so it is used only here to
  // build the dialog and is not captured by the answer handler.
  dialog_ = std::make_unique<TransferDialog>(*this, native::conflict_dialog(conflict));
  QPointer<TransferDialog> d = dialog_.get();
  QPointer<TransferWindow> self = this;
  dialog_->on_answer = [self, d](const std::string& choice) {
    if (!self || !d) return;
    // The check box is read when the answer is given, not when the dialog opens.
    self->post(native::conflict_answer(choice, d->apply_to_all()->isChecked()));
  };
  dialog_->show();
  dialog_->activateWindow();
}

// ---- Process start ------------------------------------------------------------------------------

namespace {

// One line of standard input, read a byte at a time so that nothing after it is taken from the
// reader thread that follows.
std::string read_url_line() {
  std::string line;
  char ch = 0;
  for (;;) {
    const ssize_t n = ::read(0, &ch, 1);
    // The end of the input ends the line too, so a URL without a final newline is accepted.
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure, and nothing was taken, so the read is
      // tried again.
      if (errno == EINTR) continue;
      throw Error(std::string("Cannot read the session URL: ") + std::strerror(errno));
    }
    if (ch == '\n') break;
    line.push_back(ch);
    // Input without a newline is cut off once 4097 bytes are held, so it cannot fill the memory.
    if (line.size() > 4096) break;
  }
  return line;
}

}  // namespace

void build_file_transfer_window() {
  // Must come before the command thread below starts, as that thread then takes over standard
  // input.
  const native::FileSessionAddress address = native::parse_file_session_url(read_url_line());
  // Without a display the toolkit would end the process; say so instead.
  if (!platform::display_reachable()) throw Error("Cannot open display");
  native::init_file_service_client();
  native::TransferEngineHandle engine = native::start_transfer_worker(address);
  // Captures its own copy of the state, and does so before engine is moved into the window. The
  // thread is detached, so the end of the program need not wait for a read that is still blocked.
  std::thread([state = engine.state] { native::read_window_commands(state); }).detach();

  // QApplication keeps references to argc and argv and may use them later, so they have static
  // storage.
  static char arg0[] = "loomview";
  static char* argv[] = {arg0, nullptr};
  static int argc = 1;
  QApplication app(argc, argv);
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
  QApplication::setFont(font);
  // Qt would otherwise end the loop once the last visible window closes; here on_quit alone
  // decides that.
  QApplication::setQuitOnLastWindowClosed(false);

  TransferWindow window(std::move(engine));
  window.on_quit = [] { QApplication::exit(0); };
  // Opens on the screen that holds the pointer, within the area that panels leave free. If no
  // screen is found there, the geometry set in the constructor stays.
  if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
    const QRect area = screen->availableGeometry();
    const auto r = native::place_transfer_window({area.x(), area.y(), area.width(), area.height()});
    window.move(r.x, r.y);
    window.resize(r.width, r.height);
  }
  window.show();
  QApplication::exec();
}

}  // namespace loomview::transfer_window
