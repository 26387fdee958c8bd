/*
 * Checks the console resolution state and the console move against fake display and desktop
 * systems, with no real screen or waiting. Each test sets up the fakes, drives the state through
 * its public functions, then compares the recorded switches, restores, log lines and pauses. The
 * state is used from a single thread, so the tests touch it without taking the mutex.
 */
#include "host/console_move.h"
#include "host/console_resolution.h"

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "platform/fake/fake_desktop_system.h"
#include "platform/fake/fake_display_mode_system.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace loomview::host {
namespace {

using host_service::ConsoleMoveOutcome;
using platform::DisplayMode;

// Members are built in declaration order, so each fake must stay above the object that takes it,
// and the clock above the desktop probes.
class ConsoleFixture : public ::testing::Test {
 protected:
  ConsoleFixture() {
    display_system->set_modes({{2560, 1440}, {1920, 1080}, {1280, 720}, {1024, 768}});
    // Starts at the smallest mode, so a test that asks for another one sees a real switch rather
    // than "already active".
    display_system->set_current(DisplayMode{1024, 768});
  }

  // Hands out pointers to fixture members and lambdas over this, so no state may outlive the
  // fixture. The sleep only records its length, which keeps the tests fast.
  ConsoleServices services() {
    ConsoleServices s;
    s.desktop = &desktop;
    s.display = &display;
    s.host_log = [this](std::string_view line) { host_lines.emplace_back(line); };
    s.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    return s;
  }
  ConsoleResolution make(bool on_console = false) { return new_console_resolution(on_console, services()); }

  std::vector<DisplayMode> switches() const {
    std::vector<DisplayMode> out;
    for (const auto& c : display_system->calls()) {
      // Calls marked test_only did not change the mode, so they are left out.
      if (!c.test_only) out.push_back(c.mode);
    }
    return out;
  }

  std::shared_ptr<platform::FakeDisplayModeSystem> display_system = std::make_shared<platform::FakeDisplayModeSystem>();
  platform::ConsoleDisplayModes display{display_system};
  std::shared_ptr<platform::FakeDesktopSystem> desktop_system = std::make_shared<platform::FakeDesktopSystem>();
  FakeClock clock;
  platform::DesktopProbes desktop{desktop_system, clock};
  std::vector<std::string> host_lines;
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(ConsoleFixture, ControllerSizeLimits) {
  struct Case {
    std::uint32_t width, height;
    bool accepted;
  };
  // Covers both ends of each range: 320x240 and 16384x16384 pass, while one pixel beyond a limit
  // fails on either axis.
  const Case cases[] = {
      {1920, 1080, true}, {320, 240, true},     {16384, 16384, true}, {319, 1080, false},
      {1920, 16385, false}, {320, 239, false}, {16385, 1000, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    // The lines are shared by all cases, so the previous case's must go first.
    host_lines.clear();
    auto state = make();
    set_controller_display_size(state, c.width, c.height);
    if (c.accepted) {
      EXPECT_EQ(host_lines, std::vector<std::string>{fmt::format("Controller display size {}x{}", c.width, c.height)});
      EXPECT_EQ(state.controller_size, (DisplaySize{c.width, c.height}));
    } else {
      EXPECT_TRUE(host_lines.empty());
      EXPECT_FALSE(state.controller_size.has_value());
    }
    EXPECT_FALSE(state.pending_target.has_value());  // before any move: only recorded
  }
  // Checked once after the loop: none of the eight cases may have reached the display, accepted or
  // not.
  EXPECT_TRUE(switches().empty());
}

TEST_F(ConsoleFixture, SizeBeforeTheMoveIsAppliedByTheMoveAndRestoredAtTheEnd) {
  // Created before the calls whose events it is to collect.
  log::Capture events;
  SharedConsoleResolution console(make());
  // Not active yet, so the size is only stored; the move below turns it into the target.
  set_controller_display_size(console.state, 1920, 1080);
  EXPECT_TRUE(switches().empty());

  const auto reply = move_host_session_to_console([] { return ConsoleMoveOutcome::Move; }, console);
  EXPECT_TRUE(reply.succeeded);
  EXPECT_EQ(reply.message,
            "The host session is now on the console and its Remote Desktop connection was closed. The host is locked "
            "again when this viewer disconnects.");
  // The pause went through the injected sleep, exactly once.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  EXPECT_EQ(switches(), (std::vector<DisplayMode>{DisplayMode{1920, 1080}}));
  EXPECT_TRUE(console.state.active);
  EXPECT_TRUE(console.state.changed);
  EXPECT_FALSE(console.state.pending_target.has_value());

  restore_console_resolution(console.state);
  EXPECT_EQ(display_system->restores(), 1);
  // Compares the whole list, so an extra, missing or reordered line fails too.
  EXPECT_EQ(host_lines, (std::vector<std::string>{
                            "Controller display size 1920x1080",
                            "Session moved to the console on viewer request",
                            "Console resolution changed to 1920x1080 (target 1920x1080)",
                            "Console resolution restored after the viewer disconnected",
                        }));

  // Both flags start false, so an event that was never logged fails the test as well as one with
  // wrong fields.
  bool moved_event = false;
  bool matched_event = false;
  for (const auto& r : events.records()) {
    if (r.message == "Host session moved to the console on viewer request") {
      moved_event = r.level == log::Level::info && r.field("state") == "moved_to_console" &&
                    r.field("component") == "capture";
    }
    if (r.message == "Console resolution matched to the previous Remote Desktop size") {
      matched_event = r.field("width") == "1920" && r.field("height") == "1080" && r.field("component") == "capture";
    }
  }
  EXPECT_TRUE(moved_event);
  EXPECT_TRUE(matched_event);
}

TEST_F(ConsoleFixture, UnofferedSizeSwitchesToTheClosestMode) {
  auto state = make(/*on_console=*/true);
  // 2560x1440 and 1920x1080 are too large, and 1024x768 fits but is 4:3, which leaves 1280x720.
  set_controller_display_size(state, 1600, 900);  // 16:9, not offered: the largest 16:9 mode that fits
  EXPECT_EQ(switches(), (std::vector<DisplayMode>{DisplayMode{1280, 720}}));
  EXPECT_EQ(host_lines.back(), "Console resolution changed to 1280x720 (target 1600x900)");
}

// Activation without a target must leave the state active, or the size that arrives later would
// only be stored.
TEST_F(ConsoleFixture, MoveWithoutAnySizeWaitsForTheController) {
  SharedConsoleResolution console(make());
  move_host_session_to_console([] { return ConsoleMoveOutcome::Move; }, console);
  EXPECT_EQ(host_lines.back(), "Console resolution: controller display size not yet known");
  EXPECT_TRUE(switches().empty());

  set_controller_display_size(console.state, 1280, 720);  // applied at once now
  EXPECT_EQ(switches(), (std::vector<DisplayMode>{DisplayMode{1280, 720}}));
}

TEST_F(ConsoleFixture, ActivationPrefersTheControllerSizeOverTheRemoteSize) {
  desktop_system->set_remote(true);
  auto state = make();
  // The probes report a remote session here, so the size is kept as the fallback for activation.
  EXPECT_TRUE(note_rdp_size(state, 1024, 768));
  desktop_system->set_remote(false);
  EXPECT_FALSE(note_rdp_size(state, 800, 600));  // on the console: nothing changes
  EXPECT_EQ(state.rdp_size, (DisplaySize{1024, 768}));

  // Moves the display off 1024x768, which would otherwise already be active and cause no switch.
  display_system->set_current(DisplayMode{1920, 1080});
  activate_console_resolution(state);  // only the remote size is known
  EXPECT_EQ(switches(), (std::vector<DisplayMode>{DisplayMode{1024, 768}}));

  // The state is active by now, so this already switches; the activation after it must not go back
  // to the remote size.
  set_controller_display_size(state, 2560, 1440);
  activate_console_resolution(state);
  EXPECT_EQ(switches().back(), (DisplayMode{2560, 1440}));
}

TEST_F(ConsoleFixture, TenRefusedSwitchesThenTheTargetIsDropped) {
  log::Capture events;
  // Set before the size arrives, because an active state makes its first attempt at once.
  display_system->set_change_result(platform::kDisplayChangeFailed);
  auto state = make(/*on_console=*/true);
  set_controller_display_size(state, 1920, 1080);  // attempt 1
  // The first nine rounds are attempts 2 to 10; the last three find no target and must not reach
  // the display.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(match_console_resolution(state));

  std::vector<std::string> expected{"Controller display size 1920x1080"};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    expected.push_back(fmt::format("Console resolution change to 1920x1080 refused (code -1, attempt {})", attempt));
  }
  // Eleven lines in all: the size and ten refusals. A further attempt would add a twelfth.
  EXPECT_EQ(host_lines, expected);
  EXPECT_EQ(switches().size(), 10u);
  EXPECT_FALSE(state.pending_target.has_value());
  EXPECT_FALSE(state.changed);
  EXPECT_EQ(events.count("Console resolution change refused; retrying"), 10u);
  const auto records = events.records();
  // Walks backwards to reach the last refusal first, which must carry attempt 10.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->message == "Console resolution change refused; retrying") {
      EXPECT_EQ(it->level, log::Level::warn);
      EXPECT_EQ(it->field("attempt"), "10");
      EXPECT_EQ(it->field("code"), "-1");
      break;
    }
  }

  restore_console_resolution(state);  // nothing was changed
  EXPECT_EQ(display_system->restores(), 0);
}

TEST_F(ConsoleFixture, LockedConsoleKeepsTheTargetWithoutUsingAttempts) {
  // Locked before the size is set, so the immediate attempt inside that call is held back too.
  desktop_system->set_locked(true);
  auto state = make(/*on_console=*/true);
  set_controller_display_size(state, 1920, 1080);
  EXPECT_FALSE(match_console_resolution(state));
  EXPECT_EQ(state.attempts, 0u);
  EXPECT_TRUE(state.pending_target.has_value());
  EXPECT_TRUE(switches().empty());

  desktop_system->set_locked(false);
  // Without this step the probes could still answer from the cached locked state.
  clock.advance(std::chrono::milliseconds(250));  // past the lock-state cache
  EXPECT_TRUE(match_console_resolution(state));
  // Exactly 1: the two calls made while locked were not counted.
  EXPECT_EQ(state.attempts, 1u);
}

TEST_F(ConsoleFixture, TargetAlreadyShownChangesNothing) {
  log::Capture events;
  // Makes the wanted size the current mode, so the target is settled without a switch.
  display_system->set_current(DisplayMode{1920, 1080});
  auto state = make(/*on_console=*/true);
  set_controller_display_size(state, 1920, 1080);
  EXPECT_TRUE(switches().empty());
  EXPECT_EQ(host_lines.back(),
            "Console resolution already 1920x1080, the closest supported mode to 1920x1080 (4 modes: 2560x1440 "
            "1920x1080 1280x720 1024x768)");
  EXPECT_EQ(events.count("Console already uses the closest supported resolution"), 1u);
  EXPECT_FALSE(state.pending_target.has_value());
  restore_console_resolution(state);
  // No switch was made, so nothing is owed at the end.
  EXPECT_EQ(display_system->restores(), 0);
}

TEST_F(ConsoleFixture, NoSelectableModeDropsTheTarget) {
  log::Capture events;
  // An empty list is final rather than a refusal: the target is dropped on the first attempt, with
  // no retries.
  display_system->set_modes({});
  auto state = make(/*on_console=*/true);
  set_controller_display_size(state, 1920, 1080);
  EXPECT_EQ(host_lines.back(), "Console resolution: the display reports no selectable modes");
  EXPECT_EQ(events.count("Console display reports no selectable resolutions"), 1u);
  EXPECT_FALSE(state.pending_target.has_value());
}

TEST_F(ConsoleFixture, ReturnToRemoteSessionForgetsTheChange) {
  auto state = make(/*on_console=*/true);
  set_controller_display_size(state, 1920, 1080);
  // An ASSERT, because without a real change the checks below would pass for the wrong reason.
  ASSERT_TRUE(state.changed);
  desktop_system->set_remote(true);
  EXPECT_TRUE(note_rdp_size(state, 1600, 900));
  EXPECT_FALSE(state.active);
  EXPECT_FALSE(state.changed);
  restore_console_resolution(state);
  // The switch did happen, but the return to the remote session cancelled its restore.
  EXPECT_EQ(display_system->restores(), 0);
}

// A failed restore must still clear the flag, so that a second call would not try again.
TEST_F(ConsoleFixture, FailedRestoreSaysSo) {
  display_system->set_restore_result(platform::kDisplayChangeFailed);
  auto state = make(/*on_console=*/true);
  set_controller_display_size(state, 1920, 1080);
  restore_console_resolution(state);
  EXPECT_EQ(host_lines.back(), "Console resolution could not be restored; an RDP reconnect or restart restores it");
  EXPECT_FALSE(state.changed);
}

// Covers the outcomes that do not move the session. AlreadyOnConsole still counts as success, and
// the thrown error's own text must appear in the reply.
TEST_F(ConsoleFixture, MoveOutcomesAndTheirTexts) {
  struct Case {
    std::function<ConsoleMoveOutcome()> move;
    std::string message;
    bool succeeded;
  };
  const Case cases[] = {
      {[] { return ConsoleMoveOutcome::AlreadyOnConsole; }, "The host session is already on the console.", true},
      {[] { return ConsoleMoveOutcome::NotDisconnected; }, "Windows did not allow the move (NotDisconnected).", false},
      {[] { return ConsoleMoveOutcome::NoConsole; }, "Windows did not allow the move (NoConsole).", false},
      {[]() -> ConsoleMoveOutcome { throw Error("Windows host service is not enrolled for this user"); },
       "The session could not be moved to the console: Windows host service is not enrolled for this user. Check "
       "service.log on the host.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SharedConsoleResolution console(make());
    // Gives the state a size to apply, so that an activation started by mistake would show up as a
    // target or a switch.
    set_controller_display_size(console.state, 1920, 1080);
    // Setting the size logged a line, which would spoil the emptiness check below.
    host_lines.clear();
    const auto reply = move_host_session_to_console(c.move, console);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(reply.succeeded, c.succeeded);
    // No resolution change is started and the console state is untouched.
    EXPECT_FALSE(console.state.active);
    EXPECT_FALSE(console.state.pending_target.has_value());
    EXPECT_TRUE(host_lines.empty());
    // The pause belongs to a real move only.
    EXPECT_TRUE(sleeps.empty());
  }
  EXPECT_TRUE(switches().empty());
}

}  // namespace
}  // namespace loomview::host
