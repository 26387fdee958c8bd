/*
 * Puts an icon with a two-item menu in the notification area and turns clicks on it into entries
 * of a queue the caller owns. Handlers only append, so the reader can destroy the icon later
 * without doing so inside one of its own signals. Each tick's presence check reports through the
 * same queue.
 */
#include "launcher_window/qt/legacy_tray.h"

#include "launcher_window/qt/legacy_window.h"

namespace loomview::launcher_window::qt {

std::unique_ptr<LegacyTray> LegacyTray::create(const QIcon& icon, TrayCommands& commands) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
  return std::make_unique<LegacyTray>(icon, commands);
}

LegacyTray::LegacyTray(const QIcon& icon, TrayCommands& commands) : commands_(commands) {
  QAction* open = menu_.addAction(QString::fromUtf8(kTrayOpenItem.data(), kTrayOpenItem.size()));
  menu_.addSeparator();
  QAction* exit = menu_.addAction(QString::fromUtf8(kTrayExitItem.data(), kTrayExitItem.size()));
  QObject::connect(open, &QAction::triggered, [this] { commands_.push_back(TrayCommand::open_in_browser); });
  QObject::connect(exit, &QAction::triggered, [this] { commands_.push_back(TrayCommand::exit); });
  QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    // A single click appends nothing; only a double-click matches the menu's open item.
    if (reason == QSystemTrayIcon::DoubleClick) commands_.push_back(TrayCommand::open_in_browser);
  });
  icon_.setIcon(icon);
  icon_.setToolTip(QString::fromStdString(tray_tip()));
  // Qt takes no ownership here: menu_ is declared before icon_, so it outlives it.
  icon_.setContextMenu(&menu_);
  icon_.show();
}

LegacyTray::~LegacyTray() { icon_.hide(); }

void LegacyTray::check_presence() {
  if (presence_.lost_after(QSystemTrayIcon::isSystemTrayAvailable())) commands_.push_back(TrayCommand::tray_lost);
}

}  // namespace loomview::launcher_window::qt
