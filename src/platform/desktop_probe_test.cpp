/*
 * Checks the session probes and the display mode logic against scripted systems, so no real
 * desktop, display or waiting is needed. The tables feed the two pure functions directly. The
 * fixtures give each test a fresh fake and an object under test that share it, so a test changes
 * the fake's answers between calls and then looks at both the returned value and the queries or
 * switches the fake recorded.
 */
#include "platform/desktop_probe.h"
#include "platform/display_modes.h"
#include "platform/fake/fake_desktop_system.h"
#include "platform/fake/fake_display_mode_system.h"

#include <gtest/gtest.h>

namespace loomview::platform {
namespace {

using namespace std::chrono_literals;

// Covers each way through the classifier: no record, both known flags, a flag value that is
// neither (7), versions below 6.2, and the two kinds of inactive session. The 6.1 disconnected row
// shows that the connection state is judged before the version.
TEST(SessionLockStateTest, ClassifiesSessionRecords) {
  struct Case {
    std::optional<SessionInfo> info;
    SessionLockState expected;
  };
  const Case cases[] = {
      {std::nullopt, SessionLockState::Unknown},
      {SessionInfo{kSessionActive, kSessionFlagLocked, 6, 2}, SessionLockState::Locked},
      {SessionInfo{kSessionActive, kSessionFlagUnlocked, 10, 0}, SessionLockState::Unlocked},
      {SessionInfo{kSessionActive, 7, 10, 0}, SessionLockState::Unknown},
      // Before 6.2 the flags are not read: an active session is unknown.
      {SessionInfo{kSessionActive, kSessionFlagLocked, 6, 1}, SessionLockState::Unknown},
      {SessionInfo{kSessionActive, kSessionFlagUnlocked, 5, 9}, SessionLockState::Unknown},
      {SessionInfo{kSessionDisconnected, kSessionFlagUnlocked, 6, 1}, SessionLockState::Disconnected},
      {SessionInfo{1, kSessionFlagUnlocked, 10, 0}, SessionLockState::SwitchingOrUnavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_session(c.info), c.expected);
  EXPECT_EQ(to_text(SessionLockState::SwitchingOrUnavailable), "switching or unavailable");
  EXPECT_EQ(to_text(SessionLockState::Unlocked), "unlocked");
}

class DesktopProbesTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDesktopSystem> system = std::make_shared<FakeDesktopSystem>();
  FakeClock clock;
  // Declared last because it is built from the two members above and keeps a reference to the
  // clock; members are destroyed in reverse order, so the clock outlives it.
  DesktopProbes probes{system, clock};
};

TEST_F(DesktopProbesTest, InputDesktopNameIgnoresAsciiCaseOnly) {
  system->set_input_desktop("DEFAULT");
  EXPECT_TRUE(probes.input_desktop_is("Default"));
  // A prefix must not match: the lengths are compared before any character.
  EXPECT_FALSE(probes.input_desktop_is("Defaul"));
  system->set_input_desktop("Winlogon");
  EXPECT_FALSE(probes.input_desktop_is("Default"));
  system->set_input_desktop(std::nullopt);  // attached elsewhere, or unreadable
  EXPECT_FALSE(probes.input_desktop_is("Default"));
}

// The fake's input desktop stays "Default", so only the lock state can cause the refusal.
TEST_F(DesktopProbesTest, LockedSessionIsNotCapturableEvenOnTheDefaultDesktop) {
  system->set_locked(true);
  EXPECT_FALSE(probes.user_desktop_capturable());
}

TEST_F(DesktopProbesTest, UnknownStateLeavesTheDecisionToTheDesktopName) {
  // Version 6.1 makes the locked flag meaningless, so the state is Unknown and does not block
  // capture.
  system->set_session_info(SessionInfo{kSessionActive, kSessionFlagLocked, 6, 1});
  EXPECT_TRUE(probes.user_desktop_capturable());
  // Takes effect without moving the clock, because only the lock state is cached, not the desktop
  // name.
  system->set_input_desktop("Winlogon");
  EXPECT_FALSE(probes.user_desktop_capturable());
}

// The first call fills the cache at time 0 of the test. At 100 ms the lock goes unseen; at 100 +
// 150 = 250 ms the entry has just expired and a second query finds it. The last step pins the
// boundary, since an age equal to the limit must refresh.
TEST_F(DesktopProbesTest, LockStateIsCachedFor250Milliseconds) {
  EXPECT_TRUE(probes.user_desktop_capturable());
  system->set_locked(true);
  clock.advance(100ms);
  EXPECT_TRUE(probes.user_desktop_capturable());  // still the cached state
  EXPECT_EQ(system->session_queries(), 1);
  clock.advance(150ms);
  EXPECT_FALSE(probes.user_desktop_capturable());
  EXPECT_EQ(system->session_queries(), 2);
}

TEST_F(DesktopProbesTest, UnreadableSessionNumberCachesUnknownWithoutAsking) {
  system->set_session_id(std::nullopt);
  // The record says locked, so a true result below proves that it was never read.
  system->set_locked(true);
  EXPECT_TRUE(probes.user_desktop_capturable());
  EXPECT_EQ(system->session_queries(), 0);
  // The current-session query falls back to session 0.
  EXPECT_EQ(probes.current_session_lock_state(), SessionLockState::Locked);
  EXPECT_EQ(system->last_queried_session(), 0u);
}

// Each row exercises one rule, and the size is printed on failure to tell the rows apart. For
// 1366x768 (ratio about 1.779) the 16:9 modes are within 0.02 and 1280x720 is the largest of them
// that fits. For 800x450 none fits, so the smallest 16:9 mode is taken. For 1000x1000 no ratio is
// near, and 1280x1024 (1.25) is the closest even though it is larger than wanted.
TEST(ClosestDisplayModeTest, ChoosesAsTheRulesSay) {
  using Modes = std::vector<DisplayMode>;
  struct Case {
    Modes modes;
    std::uint32_t w, h;
    std::optional<DisplayMode> expected;
  };
  // In the tie rows both square modes are equally far from 16:9. The wanted area is 1,440,000, so
  // 1000x1000 (off by 440,000) beats 800x800 (off by 800,000) in either order. In the last row
  // 2000x1000 and 1200x600 share the ratio 2, and 1200x600 is nearer to the area of 600,000.
  const Case cases[] = {
      {{{1920, 1080}, {1600, 900}, {1280, 720}, {1024, 768}}, 1366, 768, DisplayMode{1280, 720}},
      {{{1920, 1080}, {1280, 720}}, 800, 450, DisplayMode{1280, 720}},
      {{{1920, 1080}, {1280, 1024}, {1024, 768}}, 1000, 1000, DisplayMode{1280, 1024}},
      {{{1920, 1080}, {1280, 720}}, 1280, 720, DisplayMode{1280, 720}},
      {{{1920, 1080}}, 0, 720, std::nullopt},
      {{{0, 0}}, 800, 600, std::nullopt},
      {{}, 800, 600, std::nullopt},
      // Equal ratio distance: the later replaces the earlier only when its area is closer.
      {{{800, 800}, {1000, 1000}}, 1600, 900, DisplayMode{1000, 1000}},
      {{{1000, 1000}, {800, 800}}, 1600, 900, DisplayMode{1000, 1000}},
      {{{2000, 1000}, {1000, 1000}, {1200, 600}}, 1000, 600, DisplayMode{1200, 600}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closest_display_mode(c.modes, c.w, c.h), c.expected) << c.w << "x" << c.h;
  }
}

class ConsoleDisplayModesTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDisplayModeSystem> system = std::make_shared<FakeDisplayModeSystem>();
  ConsoleDisplayModes modes{system};
};

TEST_F(ConsoleDisplayModesTest, ListsEachDeepEnoughModeOnceFromBothLists) {
  // The 16-bit and 8-bit entries are skipped, while 24 bits is just enough. 800x600 therefore
  // comes in only through the raw list and ends up last.
  system->set_entries({{1920, 1080, 32}, {1920, 1080, 32}, {800, 600, 16}, {1280, 720, 24}},
                      {{1280, 720, 32}, {800, 600, 32}, {1920, 1080, 8}});
  system->set_current(DisplayMode{1920, 1080});
  const auto listed = modes.enumerate_display_modes();
  EXPECT_EQ(listed.modes, (std::vector<DisplayMode>{{1920, 1080}, {1280, 720}, {800, 600}}));
  EXPECT_TRUE(listed.current_valid);
  EXPECT_EQ(listed.current_width, 1920u);
  EXPECT_EQ(modes.describe_display_modes(), "3 modes: 1920x1080 1280x720 800x600");
}

// The two modes of width 1280 are ordered by height. An empty list still yields the prefix with
// its trailing space.
TEST_F(ConsoleDisplayModesTest, DescribeSortsByWidthThenHeightDescending) {
  system->set_modes({{800, 600}, {1280, 720}, {1280, 1024}});
  EXPECT_EQ(modes.describe_display_modes(), "3 modes: 1280x1024 1280x720 800x600");
  system->set_modes({});
  EXPECT_EQ(modes.describe_display_modes(), "0 modes: ");
}

// The steps build on each other: a successful switch changes the fake's current mode, and the
// scripted results stay in force until replaced.
TEST_F(ConsoleDisplayModesTest, SwitchOutcomes) {
  system->set_modes({{1920, 1080}, {1600, 900}, {1280, 720}, {1024, 768}});
  system->set_current(DisplayMode{1920, 1080});

  // Already current: no switch at all.
  EXPECT_EQ(modes.set_console_display_mode(1920, 1080), (DisplayModeChange{DisplayModeChange::Kind::AlreadyActive, 0, 1920, 1080}));
  EXPECT_TRUE(system->calls().empty());

  // Not listed, test refused: the closest listed mode.
  EXPECT_EQ(modes.set_console_display_mode(1366, 768), (DisplayModeChange{DisplayModeChange::Kind::Changed, 0, 1280, 720}));
  // One trial of the wanted size, then one real switch to the substitute; the fake refuses trials
  // by default.
  ASSERT_EQ(system->calls().size(), 2u);
  EXPECT_TRUE(system->calls()[0].test_only);
  EXPECT_EQ(system->calls()[0].mode, (DisplayMode{1366, 768}));
  EXPECT_EQ(system->calls()[1].mode, (DisplayMode{1280, 720}));

  // Not listed but the test passes: exactly the wanted size.
  system->set_test_result(kDisplayChangeSuccessful);
  EXPECT_EQ(modes.set_console_display_mode(1366, 768), (DisplayModeChange{DisplayModeChange::Kind::Changed, 0, 1366, 768}));

  // Refused switch.
  system->set_change_result(-5);
  EXPECT_EQ(modes.set_console_display_mode(1024, 768), (DisplayModeChange{DisplayModeChange::Kind::Failed, -5, 1024, 768}));

  // Nothing to choose.
  EXPECT_EQ(modes.set_console_display_mode(0, 768).kind, DisplayModeChange::Kind::NoSuitableMode);
}

// The second restore fails but is still counted, which shows that each call reaches the system.
TEST_F(ConsoleDisplayModesTest, RestoreReportsTheSystemResult) {
  EXPECT_TRUE(modes.restore_display_mode());
  system->set_restore_result(kDisplayChangeFailed);
  EXPECT_FALSE(modes.restore_display_mode());
  EXPECT_EQ(system->restores(), 2);
}

}  // namespace
}  // namespace loomview::platform
