#pragma once

// The console-resolution state of one host session. Once the session has been moved to the
// physical console, the console display follows the controller's display size (or, without one,
// the size the remote session last had); a refused switch is retried by later calls, and the mode
// is put back when the session ends.
//
// Every operation but new_console_resolution is called with SharedConsoleResolution::mutex held,
// display switches and the restore included, so two switches never overlap.

#include "platform/desktop_probe.h"
#include "platform/display_modes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace loomview::host {

inline constexpr std::string_view kConsoleLogTarget = "loomview_cli";
inline constexpr std::string_view kConsoleLogComponent = "capture";

inline constexpr std::uint32_t kMinControllerWidth = 320;
inline constexpr std::uint32_t kMaxControllerWidth = 16'384;
inline constexpr std::uint32_t kMinControllerHeight = 240;
inline constexpr std::uint32_t kMaxControllerHeight = 16'384;
// The target is dropped after this many refused switches.
inline constexpr std::uint32_t kConsoleAttemptsPerTarget = 10;
inline constexpr std::chrono::milliseconds kPauseAfterConsoleMove{500};

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

// What the console state uses of the machine; fixed when the state is made.
struct ConsoleServices {
  platform::DesktopProbes* desktop = nullptr;
  const platform::ConsoleDisplayModes* display = nullptr;
  std::function<void(std::string_view)> host_log;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The process's desktop probes and console display, the host log and a real sleep.
ConsoleServices process_console_services();

struct ConsoleResolution {
  std::optional<DisplaySize> controller_size;  // from the last accepted ChangeResolution
  std::optional<DisplaySize> rdp_size;         // last capture size seen in a remote session
  std::optional<DisplaySize> pending_target;   // still to be applied to the console display
  std::uint32_t attempts = 0;                  // switches tried for pending_target
  bool active = false;                         // on the console after a move: follow the controller
  bool changed = false;                        // this session switched the mode and must restore it
  ConsoleServices services;
};

// active starts as host_service::is_console_session() gives it.
ConsoleResolution new_console_resolution();
ConsoleResolution new_console_resolution(bool on_console, ConsoleServices services);

// Sizes outside 320..16,384 by 240..16,384 are ignored without a trace.
void set_controller_display_size(ConsoleResolution& state, std::uint32_t width, std::uint32_t height);
// True when the host session is a remote session; then any console change is forgotten.
bool note_rdp_size(ConsoleResolution& state, std::uint32_t width, std::uint32_t height);
void activate_console_resolution(ConsoleResolution& state);
// True when the display mode was switched now.
bool match_console_resolution(ConsoleResolution& state);
void restore_console_resolution(ConsoleResolution& state);

// The console state of one session, shared by the session, the controller-message handler and the
// supervision. Lock order: this mutex is taken alone; nothing else is locked while holding it.
struct SharedConsoleResolution {
  explicit SharedConsoleResolution(ConsoleResolution initial) : state(std::move(initial)) {}
  std::mutex mutex;
  ConsoleResolution state;  // guarded by mutex
};

}  // namespace loomview::host
