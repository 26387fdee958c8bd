#pragma once

// The launcher's icon in the notification area (StatusNotifier where a watcher runs, else the
// XEmbed tray) with its two-item menu. Commands go to a queue that the window's timer empties; the
// icon never touches the window.

#include "launcher_window/launcher_tick.h"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <deque>
#include <memory>

namespace loomview::launcher_window::qt {

using TrayCommands = std::deque<TrayCommand>;

class LegacyTray {
 public:
  // None when the desktop has no notification area now.
  static std::unique_ptr<LegacyTray> create(const QIcon& icon, TrayCommands& commands);

  LegacyTray(const QIcon& icon, TrayCommands& commands);
  ~LegacyTray();
  LegacyTray(const LegacyTray&) = delete;
  LegacyTray& operator=(const LegacyTray&) = delete;

  // Called on every tick: a notification area gone for kTrayMissingTicks ticks in a row is
  // reported once as tray_lost. One that comes back in time gets the icon again by itself.
  void check_presence();

 private:
  TrayCommands& commands_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  TrayPresence presence_;
};

}  // namespace loomview::launcher_window::qt
