#pragma once

// The rows of the File Transfer window's lists: Qt models over the engine's shared entry lists and
// its jobs, and the icons of the entries.

#include "file_window/transfer_engine.h"
#include "file_window/file_window_model.h"

#include <QAbstractTableModel>
#include <QIcon>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace loomview::file_window::qt {

// Folder and file icons of the style, and per extension the theme's icon of its MIME type.
class EntryIcons {
 public:
  QIcon icon_for(const file_window::Entry& entry);

 private:
  QIcon folder_;
  QIcon file_;
  bool loaded_ = false;
  std::unordered_map<std::string, QIcon> by_extension_;
};

// One pane's rows: the shared listing of a snapshot; a new listing is a model reset.
class PaneModel final : public QAbstractTableModel {
 public:
  explicit PaneModel(EntryIcons& icons, QObject* parent = nullptr);
  void reset_entries(file_window::EntryList entries);
  void set_highlight(std::optional<std::size_t> row);
  const file_window::EntryList& entries() const { return entries_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  EntryIcons& icons_;
  file_window::EntryList entries_ = file_window::empty_entry_list();
  std::optional<std::size_t> highlight_;
};

class QueueModel final : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  // A new set of job ids resets the rows; otherwise only the changing columns are updated.
  void update_jobs(const std::vector<file_window::TransferJob>& jobs, bool rebuild);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<file_window::TransferJob> jobs_;
};

}  // namespace loomview::file_window::qt
