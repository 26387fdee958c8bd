/*
 * Feeds the window's two kinds of list from data the engine publishes. PaneModel shows a shared
 * listing and asks EntryIcons for the icon in its first column; QueueModel shows its own copy of
 * the jobs. New contents arrive through reset_entries and update_jobs, which tell the attached
 * views what changed, and the views then fetch text, icons and colours cell by cell through data.
 */
#include "file_window/qt/entry_models.h"

#include "file_window/listing.h"
#include "file_window/path_text.h"
#include "file_window/qt/qt_text.h"

#include <QApplication>
#include <QMimeDatabase>
#include <QStyle>

namespace loomview::file_window::qt {
namespace {

using file_window::Entry;

// Listings decide which extensions turn up, so the cache stops growing here. Later extensions
// still get their icon, by a fresh lookup each time.
constexpr std::size_t kIconCacheLimit = 512;

}  // namespace

QIcon EntryIcons::icon_for(const Entry& entry) {
  // Loaded on first use rather than in a constructor, because the style needs the application
  // object to exist.
  if (!loaded_) {
    folder_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    file_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    loaded_ = true;
  }
  if (entry.directory) return folder_;
  std::string_view ext;
  // A name such as "notes." has an extension that is empty, which says nothing about the type.
  if (!file_window::name_extension(entry.name, ext) || ext.empty()) return file_;
  // Lower-cased so that "a.TXT" and "b.txt" share one cache slot.
  const std::string key = QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size())).toLower().toStdString();
  if (auto it = by_extension_.find(key); it != by_extension_.end()) return it->second;
  static const QMimeDatabase mime;
  // Matches by name alone, without opening a file; the entry may lie on the other side of the
  // session. Any stem would do before the extension.
  const auto type = mime.mimeTypeForFile(qs("file." + key), QMimeDatabase::MatchExtension);
  // Falls back from the type's own icon to its generic one, then to the style's plain file.
  QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), file_));
  if (by_extension_.size() < kIconCacheLimit) by_extension_.emplace(key, icon);
  return icon;
}

// The icons are held by reference and must outlive the model.
PaneModel::PaneModel(EntryIcons& icons, QObject* parent) : QAbstractTableModel(parent), icons_(icons) {}

void PaneModel::reset_entries(file_window::EntryList entries) {
  beginResetModel();
  entries_ = std::move(entries);
  // The highlight is a row number of the old listing and would mark an unrelated entry in the new
  // one.
  highlight_.reset();
  endResetModel();
}

void PaneModel::set_highlight(std::optional<std::size_t> row) {
  if (row == highlight_) return;
  const auto old = highlight_;
  highlight_ = row;
  // Both rows need repainting, the one that loses the highlight and the one that gains it. Either
  // may be absent, and a row outside the listing sends no signal.
  for (const auto& r : {old, row}) {
    if (r && *r < entries_->size()) {
      emit dataChanged(index(static_cast<int>(*r), 0), index(static_cast<int>(*r), 4));
    }
  }
}

int PaneModel::rowCount(const QModelIndex& parent) const {
  // A valid parent means a cell, and cells of a flat table have no children.
  return parent.isValid() ? 0 : static_cast<int>(entries_->size());
}
int PaneModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant PaneModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= entries_->size()) return {};
  const Entry& e = (*entries_)[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case 1: return qs(e.name);
      case 2: return qs(file_window::format_modified_time(e.modified));
      case 3: return qs(file_window::entry_type_text(e));
      case 4: return qs(file_window::entry_size_text(e));
      default: return QString();
    }
  }
  if (role == Qt::DecorationRole && index.column() == 0) return icons_.icon_for(e);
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
  return qs(file_window::kPaneColumns[static_cast<std::size_t>(section)].header);
}

void QueueModel::update_jobs(const std::vector<file_window::TransferJob>& jobs, bool rebuild) {
  if (rebuild) {
    beginResetModel();
    jobs_ = jobs;
    endResetModel();
    return;
  }
  jobs_ = jobs;
  // Without a reset the views keep their row count, so the caller must pass as many jobs as
  // before, in the same order. Only direction, state and progress (columns 1 to 3) are announced
  // as changed.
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
    case 0: return qs(file_window::job_names_text(job));
    case 1: return qs(file_window::job_direction_text(job));
    case 2: return qs(job.state);
    case 3: return qs(file_window::format_progress_text(job.bytes_done, job.bytes_total));
    // The prefix is dropped for display; the job itself keeps its path as it is.
    case 4: return qs(file_window::strip_verbatim_prefix(job.source_folder));
    case 5: return qs(file_window::strip_verbatim_prefix(job.destination));
    default: return {};
  }
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 6) return {};
  return qs(file_window::kQueueColumns[static_cast<std::size_t>(section)].header);
}

}  // namespace loomview::file_window::qt
