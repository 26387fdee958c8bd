#pragma once

// The launcher window's decisions without a toolkit: what a tray command, an exit request, a
// picker request and each 200 ms tick do, and when the window shows or hides. The window (or a
// test) supplies the surface; modal calls on it may run a nested loop in which ticks go on, so
// every decision here holds when the model is entered again from inside one of them.

#include "launcher/action_queue.h"
#include "launcher/launcher_state.h"
#include "web_ui/ui_server.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace loomview::launcher_window {

inline constexpr std::string_view kExitCaption = "Exit Zelvan Loomview?";
inline constexpr std::string_view kExitQuestion = "Active remote sessions will disconnect. Exit Zelvan Loomview?";
inline constexpr std::string_view kBrowserFailure =
    "Cannot open your default browser. Set a compatible browser as default, then choose Open in browser.";
inline constexpr std::string_view kFolderPickerTitle = "Choose recording folder";
inline constexpr std::string_view kRecordingPickerTitle = "Select a recording to play";
inline constexpr std::string_view kRecordingFilterName = "Session recordings";
inline constexpr std::string_view kRecordingExtension = "avi";
// Ticks in a row without a notification area before the icon counts as lost.
inline constexpr int kTrayMissingTicks = 10;

enum class TrayCommand { open_in_browser, exit, tray_lost };

// What the model asks of the window toolkit.
class LauncherSurface {
 public:
  virtual ~LauncherSurface() = default;
  // Starts opening the page; the result comes back through LauncherTick::browser_opened.
  virtual void start_browser_open() = 0;
  virtual void show_window() = 0;  // shown, raised and focused
  virtual void hide_window() = 0;
  virtual void set_status_text(std::string_view text) = 0;
  virtual void remove_tray() = 0;
  // The modal Yes/No question; true for Yes.
  virtual bool ask_exit() = 0;
  virtual void quit() = 0;
  // Modal pickers: the chosen path, or nothing when cancelled.
  virtual std::optional<std::string> choose_folder(std::string_view title, const std::string& start) = 0;
  virtual std::optional<std::string> choose_file(std::string_view title, const std::string& start,
                                                 std::string_view filter_name, std::string_view extension) = 0;
};

struct TickSources {
  std::function<launcher::LauncherState()> snapshot;
  std::function<bool()> page_active;  // a page polled within the last 3 s
  std::function<void(launcher::Action)> submit;  // never waits
  std::function<std::optional<TrayCommand>()> next_tray_command;
  std::function<std::optional<web_ui::NativeRequest>()> next_native_request;
};

class LauncherTick {
 public:
  LauncherTick(LauncherSurface& surface, TickSources sources, bool has_tray);

  // After the window exists: shows it when there is no tray icon.
  void start();
  // The three steps of one timer tick: tray commands, native pickers, reopening the page.
  void tick();

  void open_clicked();
  void exit_clicked();
  // The caption's close box (or Alt+F4); the close itself is always cancelled.
  void close_requested();
  // A second start asked for the page.
  void reopen_requested();
  // The end of a start_browser_open.
  void browser_opened(bool ok);

  void exit_request();
  bool has_tray() const { return has_tray_; }

 private:
  void take_tray_commands();
  void take_native_requests();
  void reopen_page_if_needed();
  void run_picker(web_ui::NativeRequest request);

  LauncherSurface& surface_;
  TickSources sources_;
  bool has_tray_;
  bool exit_box_open_ = false;
  bool picker_open_ = false;
  std::optional<std::string> announced_incoming_;
  std::optional<std::string> opened_for_incoming_;
  std::set<std::string> seen_pending_;
};

// Counts ticks without a notification area; true once, on the kTrayMissingTicks-th in a row.
class TrayPresence {
 public:
  bool lost_after(bool available);

 private:
  int missing_ = 0;
  bool reported_ = false;
};

}  // namespace loomview::launcher_window
