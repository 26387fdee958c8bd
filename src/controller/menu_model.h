#pragma once

// The viewer's "Control" and "Files" menus as plain data: items, their command identifiers and when
// they are enabled; the texts of the commands' message boxes and pickers.

#include "controller/session_grants.h"
#include "proto/session_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::controller {

namespace command {
inline constexpr int kDisconnect = 3;
inline constexpr int kCapsLock = 4;
inline constexpr int kNumLock = 5;
inline constexpr int kScrollLock = 6;
inline constexpr int kF8 = 7;
inline constexpr int kAltTab = 8;
inline constexpr int kGuiR = 9;
inline constexpr int kCtrlShiftEsc = 20;
inline constexpr int kF11 = 21;
inline constexpr int kCtrlAltDel = 22;
inline constexpr int kMoveToConsole = 23;
inline constexpr int kSendFile = 100;
inline constexpr int kRefreshSharedFiles = 101;
inline constexpr int kChooseReceiveFolder = 102;
inline constexpr int kCancelTransfer = 103;
inline constexpr int kOpenFileManager = 104;
inline constexpr int kFullscreen = 200;
inline constexpr int kStretch = 201;
inline constexpr int kConnectionLabel = 300;
inline constexpr int kDownloadBase = 1000;
}  // namespace command

struct MenuItem {
  int id = 0;  // 0 for a separator
  std::string text;
  bool enabled = false;
  bool separator() const { return id == 0 && text.empty(); }
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

inline constexpr std::string_view kControlMenuTitle = "Control";
inline constexpr std::string_view kFilesMenuTitle = "Files";

// Key rule: keyboard granted and not view-only.
bool key_commands_enabled(const SessionGrants& grants);

Menu build_viewer_control_menu(const SessionGrants& grants, bool phone_layout,
                               const std::optional<std::string>& route_label);

Menu build_viewer_files_menu(bool enabled, bool file_browser, const std::vector<proto::FileEntry>& shared_files);

// The usages of a key-combination command, empty for any other command.
std::vector<std::uint32_t> key_combination_for(int command_id);

bool is_files_command(int command_id);

// Message boxes of the host actions.
inline constexpr std::string_view kCtrlAltDelUnavailableTitle = "Host Ctrl+Alt+Del unavailable";
inline constexpr std::string_view kCtrlAltDelUnavailableText =
    "This host cannot currently send Ctrl+Alt+Del. An administrator must explicitly permit software Secure Attention "
    "Sequence for the enrolled Windows service, or deploy a trusted signed UIAccess host with the applicable policy. "
    "Setup does not change this policy automatically. Windows sign-in still requires your normal Windows credentials.";
inline constexpr std::string_view kMoveToConsoleTitle = "Move host session to console";
inline constexpr std::string_view kMoveToConsoleQuestion =
    "Use this when the host is used through Microsoft Remote Desktop and its RDP window is minimized, which stops "
    "Windows from drawing the screen.\n\nThe host's Windows session is moved to the server console. Anyone connected "
    "to that session with Remote Desktop is disconnected, and the desktop is shown on the server's own monitor while "
    "you are connected. The host is locked again when this viewer disconnects.\n\nContinue?";
inline constexpr std::string_view kMoveToConsoleUnavailableText =
    "This needs the Zelvan Loomview Host Service enabled for the host's Windows account (Setup option: Windows "
    "sign-in helper).";
inline constexpr std::string_view kWindowsSigninTitle = "Windows sign-in";
inline constexpr std::string_view kHostCtrlAltDelTitle = "Host Ctrl+Alt+Del";
inline constexpr std::string_view kCannotOpenFileManagerTitle = "Cannot open file manager";
inline constexpr std::string_view kCannotOpenFileWindowTitle = "Cannot open File Transfer window";
inline constexpr std::string_view kSendFilePickerTitle = "Send file to remote computer";
inline constexpr std::string_view kReceiveFolderPickerTitle = "Choose folder for received files";

// The title of the box for a host-action reply, or none when the reply is not shown (a successful
// Ctrl+Alt+Del or sign-in; commands other than the three status replies).
std::optional<std::string_view> host_action_reply_title(const proto::ControlMessage& reply);

}  // namespace loomview::controller
