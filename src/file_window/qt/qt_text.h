#pragma once

// Small helpers shared by the File Transfer window's Qt classes.

#include "file_window/file_window_model.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

namespace loomview::file_window::qt {

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string us(const QString& text) { return text.toStdString(); }

inline void place(QWidget& widget, const file_window::Rect& r) { widget.setGeometry(r.x, r.y, r.width, r.height); }

// Outside text (host names) shown in a label stays text: a name that looks like markup is not rendered.
inline QLabel* plain_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace loomview::file_window::qt
