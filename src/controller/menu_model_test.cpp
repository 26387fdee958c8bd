/*
 * Pins down the menus as plain data, with no window involved: which items appear, in what order,
 * and which are enabled for a given set of grants. The grants are built by hand rather than
 * derived from a host reply, so each test can flip a single flag and compare the whole menu. The
 * last test covers the step after a command, choosing which host replies deserve a message box.
 */
#include "controller/menu_model.h"

#include <gtest/gtest.h>

namespace loomview::controller {
namespace {

// Reduces a menu to id and enabled pairs, so a test can compare enablement without repeating the
// texts. Separators are dropped because they share id 0 and say nothing about enablement.
std::vector<std::pair<int, bool>> enablement(const Menu& menu) {
  std::vector<std::pair<int, bool>> out;
  for (const auto& item : menu.items) {
    if (!item.separator()) out.emplace_back(item.id, item.enabled);
  }
  return out;
}

// Sets the permission flags but leaves the capability flags, such as secure_attention and
// windows_signin, at false. Tests that expect every item enabled therefore also show that the menu
// does not depend on those capabilities; the session loop explains a missing one when the command
// is chosen.
SessionGrants full_control() {
  SessionGrants g;
  g.keyboard = g.mouse = g.clipboard = g.files = g.control = true;
  return g;
}

TEST(ControlMenu, ItemsInOrderWithTheirEnablement) {
  const auto menu = build_viewer_control_menu(full_control(), false, std::nullopt);
  EXPECT_EQ(menu.title, "Control");
  std::vector<std::string> texts;
  for (const auto& item : menu.items) texts.push_back(item.separator() ? "-" : item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Disconnect", "Full screen / restore menus (F11; Esc returns)",
                                             "Stretch picture to fill window (on/off)", "-",
                                             "Toggle remote Caps Lock", "Toggle remote Num Lock",
                                             "Toggle remote Scroll Lock", "-", "Send remote F8", "Send remote F11",
                                             "Send remote Alt+Tab", "Send remote Windows/Command+R",
                                             "Send remote Ctrl+Shift+Esc", "Send Ctrl+Alt+Del to host", "-",
                                             "Move host session to console (ends host RDP connection)"}));
  for (auto [id, enabled] : enablement(menu)) EXPECT_TRUE(enabled) << id;
}

// Three variations on full_control, each changing one input. With view_only set the keyboard and
// mouse flags stay true, so the disabled items prove that view_only overrides them.
TEST(ControlMenu, ViewOnlyPhoneAndKeyboardOnlySessions) {
  auto view_only = full_control();
  view_only.view_only = true;
  for (auto [id, enabled] : enablement(build_viewer_control_menu(view_only, false, std::nullopt))) {
    EXPECT_EQ(enabled, id == command::kDisconnect || id == command::kFullscreen || id == command::kStretch) << id;
  }
  // The phone layout loses just the stretch item, since the mock-up has its own fitting of the
  // picture.
  for (auto [id, enabled] : enablement(build_viewer_control_menu(full_control(), true, std::nullopt))) {
    EXPECT_EQ(enabled, id != command::kStretch) << id;
  }
  // Moving the session to the console needs the mouse grant as well as the keyboard, while the key
  // commands need no mouse.
  auto keyboard_only = full_control();
  keyboard_only.mouse = false;
  for (auto [id, enabled] : enablement(build_viewer_control_menu(keyboard_only, false, std::nullopt))) {
    EXPECT_EQ(enabled, id != command::kMoveToConsole) << id;
  }
  // A route label adds a disabled first item and a separator ahead of the usual entries.
  const auto routed = build_viewer_control_menu(full_control(), false, std::string("relay"));
  EXPECT_EQ(routed.items[0], (MenuItem{command::kConnectionLabel, "Connection: relay", false}));
  EXPECT_TRUE(routed.items[1].separator());
}

TEST(FilesMenu, BrowserHostsAndSharedFileLists) {
  const auto browser = build_viewer_files_menu(true, true, {});
  EXPECT_EQ(browser.title, "Files");
  ASSERT_EQ(browser.items.size(), 3u);
  EXPECT_EQ(browser.items[0], (MenuItem{command::kOpenFileManager, "Open file manager\u2026", true}));
  EXPECT_TRUE(browser.items[1].separator());
  EXPECT_EQ(browser.items[2], (MenuItem{command::kCancelTransfer, "Cancel transfer", true}));

  // The second file has size 0 to show that an empty file is still offered for download.
  std::vector<proto::FileEntry> shared(2);
  shared[0].set_name("a.txt");
  shared[0].set_size(12);
  shared[1].set_name("b.bin");
  shared[1].set_size(0);
  const auto listing = build_viewer_files_menu(true, false, shared);
  // Without a file browser the file manager item stays in the list but disabled. Each shared file
  // gets the download base plus its index, so two files give 1000 and 1001.
  EXPECT_EQ(enablement(listing), (std::vector<std::pair<int, bool>>{
                                     {104, false}, {100, true}, {101, true}, {102, true}, {103, true}, {1000, true},
                                     {1001, true}}));
  EXPECT_EQ(listing.items.back().text, "Download b.bin (0 bytes)");
  EXPECT_EQ(listing.items[listing.items.size() - 2].text, "Download a.txt (12 bytes)");

  for (auto [id, enabled] : enablement(build_viewer_files_menu(false, false, {}))) EXPECT_FALSE(enabled) << id;
  for (auto [id, enabled] : enablement(build_viewer_files_menu(false, true, {}))) EXPECT_FALSE(enabled) << id;
}

// Only a move to the console reports success, because the other two actions show a box just for
// failure. ClipboardStatus stands for commands that are not host-action replies and get no title
// even when they fail.
TEST(HostActionReplies, WhichRepliesAreShown) {
  struct Case {
    proto::ControlCommand command;
    bool succeeded;
    std::optional<std::string_view> title;
  };
  const Case cases[] = {
      {proto::SecureAttentionStatus, true, std::nullopt},
      {proto::SecureAttentionStatus, false, "Host Ctrl+Alt+Del"},
      {proto::WindowsSigninStatus, true, std::nullopt},
      {proto::WindowsSigninStatus, false, "Windows sign-in"},
      {proto::MoveToConsoleStatus, true, "Move host session to console"},
      {proto::MoveToConsoleStatus, false, "Move host session to console"},
      {proto::ClipboardStatus, false, std::nullopt},
  };
  for (const auto& c : cases) {
    proto::ControlMessage m;
    m.set_command(c.command);
    m.set_succeeded(c.succeeded);
    EXPECT_EQ(host_action_reply_title(m), c.title) << c.command;
  }
}

}  // namespace
}  // namespace loomview::controller
