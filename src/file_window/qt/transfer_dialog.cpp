/*
 * Builds a window-modal question from a DialogSpec and reports one choice word. The constructor
 * lays out the message, name box, check box and buttons at fixed rectangles. A button click or a
 * window close goes through answer(), where closed_ lets the first answer through and drops later
 * ones.
 */
#include "file_window/qt/transfer_dialog.h"

#include "file_window/qt/qt_text.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

namespace loomview::file_window::qt {

TransferDialog::TransferDialog(QWidget& owner, const file_window::DialogSpec& spec) : QDialog(&owner) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setWindowModality(Qt::WindowModal);
  setWindowTitle(qs(spec.title));
  setFixedSize(file_window::kDialogClient.width, file_window::kDialogClient.height);
  move(file_window::kDialogClient.x, file_window::kDialogClient.y);
  auto* message = plain_label(this);
  message->setText(qs(spec.message));
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  place(*message, file_window::kDialogMessage);
  name_box_ = new QLineEdit(this);
  place(*name_box_, file_window::kDialogNameBox);
  // Both optional widgets are created even when the spec hides them, so the accessors return a
  // widget in either case.
  name_box_->setText(qs(spec.name_text));
  name_box_->setVisible(spec.name_box);
  apply_to_all_ = new QCheckBox(QStringLiteral("Apply to remaining conflicts"), this);
  place(*apply_to_all_, file_window::kDialogApplyToAll);
  apply_to_all_->setVisible(spec.apply_to_all);
  for (std::size_t k = 0; k < spec.buttons.size(); ++k) {
    auto* button = new QPushButton(qs(spec.buttons[k].label), this);
    // Inside a QDialog a push button is auto-default unless told otherwise, and Enter could then
    // press it.
    button->setAutoDefault(false);
    button->setDefault(false);
    place(*button, file_window::dialog_button_rect(k));
    const std::string choice = spec.buttons[k].choice;
    connect(button, &QPushButton::clicked, this, [this, choice] { answer(choice); });
    buttons_.push_back(button);
  }
}

void TransferDialog::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    // Swallowed here because QDialog would reject on Escape, hiding the form without an answer.
    case Qt::Key_Escape: event->accept(); return;
    default: QDialog::keyPressEvent(event);
  }
}

void TransferDialog::closeEvent(QCloseEvent* event) {
  if (!closed_) answer("cancel");
  event->accept();
}

void TransferDialog::answer(const std::string& choice) {
  if (closed_) return;
  // Set before the callback, so a close triggered from inside it can't answer twice.
  closed_ = true;
  if (on_answer) on_answer(choice);
  hide();
}

}  // namespace loomview::file_window::qt
