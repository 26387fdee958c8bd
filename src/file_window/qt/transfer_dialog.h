#pragma once

// The File Transfer window's own dialog form, shared by the conflict and name dialogs.

#include "file_window/file_window_model.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QKeyEvent;
class QLineEdit;
class QPushButton;

namespace loomview::file_window::qt {

// The conflict and name dialogs: window-modal, no default button, Enter and Esc do nothing.
class TransferDialog final : public QDialog {
 public:
  TransferDialog(QWidget& owner, const file_window::DialogSpec& spec);
  bool closed() const { return closed_; }
  QLineEdit* name_box() const { return name_box_; }
  QCheckBox* apply_to_all() const { return apply_to_all_; }
  const std::vector<QPushButton*>& buttons() const { return buttons_; }
  // Receives the answer's choice word once.
  std::function<void(const std::string& choice)> on_answer;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void answer(const std::string& choice);

  QLineEdit* name_box_ = nullptr;
  QCheckBox* apply_to_all_ = nullptr;
  std::vector<QPushButton*> buttons_;
  bool closed_ = false;
};

}  // namespace loomview::file_window::qt
