/*
 * Lists the primary display's modes, picks one for a wanted size and switches to it through
 * DisplayModeSystem. A switch starts from a fresh listing, which supplies both the candidates and
 * the current size. A listed size is used as it is, an unlisted one is first tried on the system,
 * and only if that is refused does the closest listed mode stand in. The class keeps no state
 * besides the system pointer, so nothing is remembered between calls.
 */
#include "platform/display_modes.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace loomview::platform {
namespace {

constexpr double kRatioTolerance = 0.02;

// Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
std::uint64_t area(const DisplayMode& m) { return static_cast<std::uint64_t>(m.width) * m.height; }
// The height must not be zero; callers drop such modes first.
double ratio(const DisplayMode& m) { return static_cast<double>(m.width) / static_cast<double>(m.height); }

// Subtracts the smaller from the larger, since an unsigned difference would otherwise wrap.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::optional<DisplayMode> closest_display_mode(const std::vector<DisplayMode>& modes, std::uint32_t width,
                                                std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const DisplayMode wanted{width, height};
  if (std::find(modes.begin(), modes.end(), wanted) != modes.end()) return wanted;

  const double r = static_cast<double>(width) / static_cast<double>(height);
  std::vector<DisplayMode> candidates;
  for (const auto& m : modes) {
    // The tolerance lets near matches count as the same shape: 1366x768 is about 1.7786 and
    // 1280x720 about 1.7778, a difference below 0.001.
    if (m.width > 0 && m.height > 0 && std::fabs(ratio(m) - r) < kRatioTolerance) candidates.push_back(m);
  }
  if (!candidates.empty()) {
    std::optional<DisplayMode> best_fit;
    for (const auto& m : candidates) {
      // Both sides must fit, not just the area. With equal areas the later mode wins.
      if (m.width <= width && m.height <= height && (!best_fit || area(m) >= area(*best_fit))) best_fit = m;
    }
    if (best_fit) return best_fit;
    // Each candidate exceeds the wanted size in at least one direction, so the smallest overshoots
    // least.
    DisplayMode smallest = candidates.front();
    for (const auto& m : candidates) {
      if (area(m) < area(smallest)) smallest = m;
    }
    return smallest;
  }

  std::optional<DisplayMode> best;
  double best_delta = 0;
  const std::uint64_t wanted_area = area(wanted);
  for (const auto& m : modes) {
    if (m.width == 0 || m.height == 0) continue;
    const double delta = std::fabs(ratio(m) - r);
    // The first usable mode is taken unconditionally. After that a closer ratio wins, and area
    // decides only between equal ratio distances, so a full tie keeps the earlier mode.
    if (!best || delta < best_delta ||
        (delta == best_delta && distance(area(m), wanted_area) < distance(area(*best), wanted_area))) {
      best = m;
      best_delta = delta;
    }
  }
  return best;
}

ConsoleDisplayModes::ConsoleDisplayModes(std::shared_ptr<DisplayModeSystem> system) : system_(std::move(system)) {}

DisplayModes ConsoleDisplayModes::enumerate_display_modes() const {
  DisplayModes result;
  if (const auto current = system_->current_mode()) {
    result.current_valid = true;
    result.current_width = current->width;
    result.current_height = current->height;
  }
  // The plain list goes first, so its order leads and the raw list only adds sizes not yet seen.
  for (const bool raw : {false, true}) {
    for (std::uint32_t index = 0; index <= kMaxDisplayModeIndex; ++index) {
      const auto entry = system_->mode_at(index, raw);
      // The first missing entry ends this list only; a shallow entry is merely skipped, as deeper
      // ones may follow.
      if (!entry) break;
      if (entry->bits_per_pixel < kMinBitsPerPixel) continue;
      const DisplayMode mode{entry->width, entry->height};
      if (std::find(result.modes.begin(), result.modes.end(), mode) == result.modes.end()) result.modes.push_back(mode);
    }
  }
  return result;
}

std::string ConsoleDisplayModes::describe_display_modes() const {
  auto modes = enumerate_display_modes().modes;
  std::sort(modes.begin(), modes.end(), [](const DisplayMode& a, const DisplayMode& b) {
    return a.width != b.width ? a.width > b.width : a.height > b.height;
  });
  std::string list;
  for (const auto& m : modes) {
    if (!list.empty()) list += ' ';
    list += fmt::format("{}x{}", m.width, m.height);
  }
  return fmt::format("{} modes: {}", modes.size(), list);
}

DisplayModeChange ConsoleDisplayModes::set_console_display_mode(std::uint32_t width, std::uint32_t height) const {
  const DisplayModes listed = enumerate_display_modes();
  const DisplayMode wanted{width, height};
  std::optional<DisplayMode> target;
  if (std::find(listed.modes.begin(), listed.modes.end(), wanted) != listed.modes.end()) {
    // Zero sizes are ruled out before the system is asked. The trial (true) does not switch
    // anything, but can accept a size that the listing lacks.
    target = wanted;
  } else if (width > 0 && height > 0 && system_->change_mode(wanted, true) == kDisplayChangeSuccessful) {
    target = wanted;
  } else {
    target = closest_display_mode(listed.modes, width, height);
  }
  if (!target) return {DisplayModeChange::Kind::NoSuitableMode};
  // Compares the chosen target, not the request, so a request whose closest mode is already
  // showing causes no switch. If the current mode is unknown, the switch is made regardless.
  if (listed.current_valid && listed.current_width == target->width && listed.current_height == target->height) {
    return {DisplayModeChange::Kind::AlreadyActive, 0, target->width, target->height};
  }
  const std::int32_t code = system_->change_mode(*target, false);
  if (code == kDisplayChangeSuccessful) return {DisplayModeChange::Kind::Changed, 0, target->width, target->height};
  return {DisplayModeChange::Kind::Failed, code, target->width, target->height};
}

bool ConsoleDisplayModes::restore_display_mode() const {
  return system_->restore_stored_mode() == kDisplayChangeSuccessful;
}

// The first call creates the object; C++ makes that initialisation happen once even when threads
// race here.
ConsoleDisplayModes& process_console_display_modes() {
  // Never destroyed: a session's supervision thread may still use it while the process exits.
  static auto* modes = new ConsoleDisplayModes(make_display_mode_system());
  return *modes;
}

}  // namespace loomview::platform
