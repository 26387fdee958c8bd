#pragma once

// The display modes of the primary display: listing them, choosing the one closest to a wanted
// size, switching to it for the running session, and going back to the stored mode.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loomview::platform {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct DisplayModes {
  std::vector<DisplayMode> modes;  // each pair once, in the order first seen
  bool current_valid = false;
  std::uint32_t current_width = 0;
  std::uint32_t current_height = 0;
};

struct DisplayModeChange {
  enum class Kind { Changed, AlreadyActive, NoSuitableMode, Failed };
  Kind kind = Kind::NoSuitableMode;
  std::int32_t code = 0;  // Failed only: the system's result
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayModeChange&, const DisplayModeChange&) = default;
};

// Results of a mode switch, as the system reports them.
inline constexpr std::int32_t kDisplayChangeSuccessful = 0;
inline constexpr std::int32_t kDisplayChangeFailed = -1;
inline constexpr std::int32_t kDisplayChangeBadMode = -2;

// Listing stops after this index.
inline constexpr std::uint32_t kMaxDisplayModeIndex = 4096;
inline constexpr std::uint32_t kMinBitsPerPixel = 24;

// One entry of the system's mode list; the same size may come several times (refresh rates,
// colour depths).
struct DisplayModeEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
};

// What the operating system offers for the primary display. Thread-safe.
class DisplayModeSystem {
 public:
  virtual ~DisplayModeSystem() = default;
  virtual std::optional<DisplayMode> current_mode() = 0;
  // The entry at index in the plain list or the raw list; nothing past the end.
  virtual std::optional<DisplayModeEntry> mode_at(std::uint32_t index, bool raw) = 0;
  // Tests or makes a switch for the running session only; returns the system's result.
  virtual std::int32_t change_mode(DisplayMode mode, bool test_only) = 0;
  // Returns the display to its stored mode; returns the system's result.
  virtual std::int32_t restore_stored_mode() = 0;
};

// The machine's display (XRandR on DISPLAY where the server offers it).
std::shared_ptr<DisplayModeSystem> make_display_mode_system();

// The mode for a wanted size among the listed ones: the exact size, else one of the same aspect
// ratio (within 0.02; the largest that fits, else the smallest), else the closest ratio.
std::optional<DisplayMode> closest_display_mode(const std::vector<DisplayMode>& modes, std::uint32_t width,
                                                std::uint32_t height);

class ConsoleDisplayModes {
 public:
  explicit ConsoleDisplayModes(std::shared_ptr<DisplayModeSystem> system);

  DisplayModes enumerate_display_modes() const;
  // "3 modes: 1920x1080 1280x720 800x600": largest width first, then largest height.
  std::string describe_display_modes() const;
  DisplayModeChange set_console_display_mode(std::uint32_t width, std::uint32_t height) const;
  // True when the display went back to its stored mode.
  bool restore_display_mode() const;

 private:
  std::shared_ptr<DisplayModeSystem> system_;
};

// The process's console display over the machine's display.
ConsoleDisplayModes& process_console_display_modes();

}  // namespace loomview::platform
