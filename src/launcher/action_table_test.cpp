/*
 * Checks the action table as data and then through a running launcher. The first test looks for
 * duplicate names, absent handlers and contradictory flags. The second puts the launcher into the
 * required-update state, runs the listed names and reads the log to see which were refused. Its
 * case list is also compared with the table, so the two have to change together.
 */
#include "launcher/action_table.h"

#include "launcher/launcher_actions_fixture.h"
#include "launcher/status_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace loomview::launcher {
namespace {

using namespace std::chrono_literals;

// The fixture has its own suite name because GoogleTest does not let TEST and TEST_F share one;
// the plain table checks therefore use ActionTableRows.
class ActionTable : public LauncherActions {};

TEST(ActionTableRows, NamesAreUniqueAndEverySignedOutNameIsAPageName) {
  std::set<std::string_view> names;
  for (const ActionEntry& entry : launcher_action_table()) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // row shows up.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    EXPECT_NE(entry.handler, nullptr) << entry.name;
    if (entry.signed_out) EXPECT_TRUE(entry.from_page) << entry.name;
  }
  EXPECT_EQ(find_launcher_action("refresh")->name, "refresh");
  EXPECT_EQ(find_launcher_action("Refresh"), nullptr);
  EXPECT_EQ(find_launcher_action("view_recordings"), nullptr);  // the window's picker, not an action
}

TEST_F(ActionTable, ARequiredUpdateLetsOnlyItsActionsRun) {
  load();
  f.server().set_update(R"({"required":true,"latest":"9.9.9"})", false);
  clock.advance(30s);
  run_status_pass(*c, 0s);
  // The refusals below mean nothing unless the status pass has stored the required update, so the
  // test stops here if it has not.
  ASSERT_TRUE(state().update && state().update->required);

  struct Case {
    std::string_view name;
    bool runs;
  };
  const Case cases[] = {
      {"logout", true},
      {"logout_all", true},
      {"open_update", true},
      {"host_stopped", true},
      {"disconnect_session", true},
      {"request_otp", false},
      {"verify_otp", false},
      {"reset_otp", false},
      {"refresh", false},
      {"registered_devices", false},
      {"connect", false},
      {"accept", false},
      {"reject", false},
      {"save", false},
      {"edit", false},
      {"delete", false},
      {"history", false},
      {"history_comment", false},
      {"comment", false},
      {"skip", false},
      {"copy_id", false},
      {"access_config", false},
      {"analytics", false},
      {"social", false},
      {"social_complete", false},
      {"configure_api", false},
      {"connection_status", false},
      {"connected", false},
      {"finished", false},
      {"failed", false},
      {"host_status", false},
      {"recording_folder", false},
      {"play_recording", false},
      {"no_such_action", false},
  };
  for (const Case& entry : cases) run(std::string(entry.name));
  const std::string log = log_text();
  for (const Case& entry : cases) {
    // The leading space and the colon make the match exact: "comment" is not found inside
    // "history_comment:", nor "logout" inside "logout_all:".
    const std::string refusal = " " + std::string(entry.name) + ": " + std::string(kUpdateRequiredText) + "\n";
    // A name counts as run when its refusal line is absent, so a handler that fails for another
    // reason still passes. An unknown name is expected to get the same refusal.
    EXPECT_EQ(log.find(refusal) == std::string::npos, entry.runs) << entry.name;
  }
  // open_update did run: the download address went to the shell.
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"url " + std::string(signaling::default_download_url())});

  // A new launcher action gets its line above.
  for (const ActionEntry& row : launcher_action_table()) {
    // The check goes one way, from table to cases, which lets no_such_action be listed without
    // having a row.
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == row.name; }))
        << row.name;
  }
}

}  // namespace
}  // namespace loomview::launcher
