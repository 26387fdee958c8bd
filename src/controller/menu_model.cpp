/*
 * Builds the viewer's two menus as plain data and maps the command ids they carry back to key
 * combinations and command groups. The session's grants decide which items are enabled; the items
 * themselves stay in place, so a missing permission greys a command out and does not hide it. A
 * chosen command's id is turned into keys by key_combination_for() or recognised as a file command
 * by is_files_command(). Replies to host actions get their dialog title here too.
 */
#include "controller/menu_model.h"

#include "controller/keyboard_events.h"

#include <fmt/format.h>

namespace loomview::controller {

bool key_commands_enabled(const SessionGrants& grants) { return grants.keyboard && !grants.view_only; }

namespace {

// A default-constructed item stands for a separator line.
MenuItem separator() { return MenuItem{}; }

}  // namespace

Menu build_viewer_control_menu(const SessionGrants& grants, bool phone_layout,
                               const std::optional<std::string>& route_label) {
  const bool keys = key_commands_enabled(grants);
  Menu menu{std::string(kControlMenuTitle), {}};
  auto& m = menu.items;
  // The route line is information only, so it is always disabled, and without a label its
  // separator is left out as well.
  if (route_label) {
    m.push_back({command::kConnectionLabel, "Connection: " + *route_label, false});
    m.push_back(separator());
  }
  m.push_back({command::kDisconnect, "Disconnect", true});
  m.push_back({command::kFullscreen, "Full screen / restore menus (F11; Esc returns)", true});
  m.push_back({command::kStretch, "Stretch picture to fill window (on/off)", !phone_layout});
  m.push_back(separator());
  m.push_back({command::kCapsLock, "Toggle remote Caps Lock", keys});
  m.push_back({command::kNumLock, "Toggle remote Num Lock", keys});
  m.push_back({command::kScrollLock, "Toggle remote Scroll Lock", keys});
  m.push_back(separator());
  m.push_back({command::kF8, "Send remote F8", keys});
  m.push_back({command::kF11, "Send remote F11", keys});
  m.push_back({command::kAltTab, "Send remote Alt+Tab", keys});
  m.push_back({command::kGuiR, "Send remote Windows/Command+R", keys});
  m.push_back({command::kCtrlShiftEsc, "Send remote Ctrl+Shift+Esc", keys});
  m.push_back({command::kCtrlAltDel, "Send Ctrl+Alt+Del to host", keys});
  m.push_back(separator());
  // The one command here that needs the mouse grant in addition to the keyboard.
  m.push_back({command::kMoveToConsole, "Move host session to console (ends host RDP connection)",
               keys && grants.mouse});
  return menu;
}

Menu build_viewer_files_menu(bool enabled, bool file_browser, const std::vector<proto::FileEntry>& shared_files) {
  Menu menu{std::string(kFilesMenuTitle), {}};
  auto& m = menu.items;
  m.push_back({command::kOpenFileManager, "Open file manager\u2026", enabled && file_browser});
  m.push_back(separator());
  // With the file browser available, the single-file commands and the download list are left out,
  // and the menu ends after Cancel.
  if (file_browser) {
    m.push_back({command::kCancelTransfer, "Cancel transfer", enabled});
    return menu;
  }
  m.push_back({command::kSendFile, "Send file to remote\u2026", enabled});
  m.push_back({command::kRefreshSharedFiles, "Refresh remote shared files", enabled});
  m.push_back({command::kChooseReceiveFolder, "Choose receive folder\u2026", enabled});
  m.push_back({command::kCancelTransfer, "Cancel transfer", enabled});
  m.push_back(separator());
  for (std::size_t i = 0; i < shared_files.size(); ++i) {
    // The id encodes the position in the list: the third file gets kDownloadBase + 2. Whoever
    // handles the command must look it up in the same list, in the same order.
    m.push_back({command::kDownloadBase + static_cast<int>(i),
                 fmt::format("Download {} ({} bytes)", shared_files[i].name(), shared_files[i].size()), enabled});
  }
  return menu;
}

std::vector<std::uint32_t> key_combination_for(int command_id) {
  switch (command_id) {
    case command::kCapsLock:
      return {hid::kCapsLock};
    case command::kNumLock:
      return {hid::kNumLock};
    case command::kScrollLock:
      return {hid::kScrollLock};
    case command::kF8:
      return {hid::kF8};
    case command::kF11:
      return {hid::kF11};
    case command::kAltTab:
      return {hid::kLeftAlt, hid::kTab};
    case command::kGuiR:
      return {hid::kLeftGui, hid::kR};
    case command::kCtrlShiftEsc:
      return {hid::kLeftControl, hid::kLeftShift, hid::kEscape};
    // Commands that are not a plain key sequence end up here, Ctrl+Alt+Del among them, so an empty
    // result means there are no keys to send.
    default:
      return {};
  }
}

bool is_files_command(int command_id) {
  // A range test, so any id numbered from kSendFile to kOpenFileManager counts as a file command.
  // Ids from kDownloadBase up have no upper limit, as the number of shared files is open; other
  // commands must stay below it.
  return (command_id >= command::kSendFile && command_id <= command::kOpenFileManager) ||
         command_id >= command::kDownloadBase;
}

// Ctrl+Alt+Del and sign-in replies get a title only on failure, so success stays quiet. The move
// to the console gets one either way, and other replies get none.
std::optional<std::string_view> host_action_reply_title(const proto::ControlMessage& reply) {
  switch (proto::control_command(reply)) {
    case proto::SecureAttentionStatus:
      if (reply.succeeded()) return std::nullopt;
      return kHostCtrlAltDelTitle;
    case proto::WindowsSigninStatus:
      if (reply.succeeded()) return std::nullopt;
      return kWindowsSigninTitle;
    case proto::MoveToConsoleStatus:
      return kMoveToConsoleTitle;
    default:
      return std::nullopt;
  }
}

}  // namespace loomview::controller
