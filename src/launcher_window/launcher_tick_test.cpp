/*
 * Drives LauncherTick and TrayPresence without a toolkit. Rig plays both sides of the model: it
 * feeds it state, tray commands and picker requests from plain fields, and writes the surface
 * calls it gets back into a log of strings. Tests set the fields, call tick or an event method,
 * and compare the whole log, so an extra, missing or reordered call fails. Re-entry is tested
 * through inside_modal, a script that runs while a box or picker counts as open.
 */
#include "launcher_window/launcher_tick.h"

#include <gtest/gtest.h>

#include <deque>

namespace loomview::launcher_window {
namespace {

using launcher::LauncherState;
using web_ui::NativeRequest;
using Log = std::vector<std::string>;

// Records what the model asks of the window; modal calls may run a scripted "nested loop".
struct Rig : LauncherSurface {
  // Returned by value on each snapshot, so a change made here between two ticks, or from inside a
  // modal call, is what the model sees next.
  LauncherState state;
  bool page_active = false;
  std::deque<TrayCommand> tray;
  std::deque<NativeRequest> natives;
  std::vector<launcher::Action> submitted;
  Log log;
  bool answer_yes = false;
  std::optional<std::string> picked;
  std::function<void()> inside_modal;  // runs while a box or picker is open
  // Declared last so that it is destroyed first, before the fields its sources read.
  std::unique_ptr<LauncherTick> model;

  explicit Rig(bool has_tray = true) { make(has_tray); }
  void make(bool has_tray) {
    // The sources capture this, and the model keeps a reference to the Rig as its surface, so a
    // Rig must stay at one address while the model lives.
    model = std::make_unique<LauncherTick>(
        *this,
        TickSources{[this] { return state; }, [this] { return page_active; },
                    [this](launcher::Action a) { submitted.push_back(std::move(a)); },
                    [this]() -> std::optional<TrayCommand> {
                      // An empty result ends the model's drain loop; without it a tick would not
                      // return.
                      if (tray.empty()) return std::nullopt;
                      auto c = tray.front();
                      tray.pop_front();
                      return c;
                    },
                    [this]() -> std::optional<NativeRequest> {
                      if (natives.empty()) return std::nullopt;
                      auto r = natives.front();
                      natives.pop_front();
                      return r;
                    }},
        has_tray);
  }
  void modal() {
    // The script is taken out before it runs, so it runs once and a modal call made from inside it
    // cannot start it again. Later boxes and pickers in the same test run without a script.
    if (auto f = std::exchange(inside_modal, nullptr)) f();
  }

  // Only logged: no result is reported back, so a test that needs one calls browser_opened itself.
  void start_browser_open() override { log.push_back("open"); }
  void show_window() override { log.push_back("show"); }
  void hide_window() override { log.push_back("hide"); }
  void set_status_text(std::string_view text) override { log.push_back("status:" + std::string(text)); }
  void remove_tray() override { log.push_back("remove_tray"); }
  bool ask_exit() override {
    log.push_back("ask");
    modal();
    return answer_yes;
  }
  void quit() override { log.push_back("quit"); }
  std::optional<std::string> choose_folder(std::string_view title, const std::string& start) override {
    log.push_back("folder:" + std::string(title) + ":" + start);
    modal();
    return picked;
  }
  std::optional<std::string> choose_file(std::string_view title, const std::string& start, std::string_view filter,
                                         std::string_view extension) override {
    log.push_back("file:" + std::string(title) + ":" + start + ":" + std::string(filter) + ":" + std::string(extension));
    modal();
    return picked;
  }
};

// One such entry in active_sessions is enough to make exit_request ask before it quits.
launcher::ActiveSession open_session() { return {"s-1", store::parse_device_id("123456789"), "Connecting"}; }

// Checks which calls a single tick makes for queued tray commands. The busy column decides whether
// an exit asks: idle quits at once, while a session or hosting leads to the question, and then the
// yes column decides whether quit follows.
TEST(LauncherTick, TrayCommandsAndExitRequests) {
  enum Busy { idle, session, hosting };
  struct Case {
    const char* what;
    std::vector<TrayCommand> commands;
    Busy busy;
    bool has_tray;
    bool yes;
    Log expected;
  };
  const std::vector<Case> cases = {
      {"open", {TrayCommand::open_in_browser}, idle, true, false, {"open"}},
      {"exit without sessions", {TrayCommand::exit}, idle, true, false, {"quit"}},
      {"exit with a session, No", {TrayCommand::exit}, session, true, false, {"ask"}},
      {"exit with a session, Yes", {TrayCommand::exit}, session, true, true, {"ask", "quit"}},
      {"exit while hosting, Yes", {TrayCommand::exit}, hosting, true, true, {"ask", "quit"}},
      {"tray lost", {TrayCommand::tray_lost}, idle, true, false, {"remove_tray", "show"}},
      {"every waiting command in one tick",
       {TrayCommand::open_in_browser, TrayCommand::open_in_browser, TrayCommand::exit},
       idle,
       true,
       false,
       {"open", "open", "quit"}},
  };
  // A new Rig per case keeps has_tray_ and the log of one case out of the next.
  for (const auto& c : cases) {
    Rig rig(c.has_tray);
    if (c.busy == session) rig.state.active_sessions.push_back(open_session());
    if (c.busy == hosting) rig.state.hosting = true;
    rig.answer_yes = c.yes;
    rig.tray.assign(c.commands.begin(), c.commands.end());
    rig.model->tick();
    EXPECT_EQ(rig.log, c.expected) << c.what;
    // One tick must empty the queue, also when it holds several commands.
    EXPECT_TRUE(rig.tray.empty()) << c.what;
  }
}

TEST(LauncherTick, AnExitRequestWhileTheBoxIsOpenOpensNoSecondBox) {
  Rig rig;
  rig.state.active_sessions.push_back(open_session());
  rig.answer_yes = true;
  // Ticks go on under the box: the tray's Exit and the window's button both ask again.
  rig.inside_modal = [&] {
    rig.tray.push_back(TrayCommand::exit);
    rig.model->tick();
    rig.model->exit_clicked();
    rig.model->close_requested();
  };
  // This outer exit opens the box, and the script above runs inside ask_exit.
  rig.tray.push_back(TrayCommand::exit);
  rig.model->tick();
  // The nested tray exit and exit_clicked return at exit_box_open_ and log nothing.
  // close_requested still hides the window because there is a tray. The single "quit" comes from
  // the outer request, after its Yes.
  EXPECT_EQ(rig.log, (Log{"ask", "hide", "quit"}));
  // Once the box is gone a new request asks again.
  rig.log.clear();
  rig.answer_yes = false;
  // The script is used up, so this box opens without nested calls, and No leaves just the question
  // in the log.
  rig.model->exit_clicked();
  EXPECT_EQ(rig.log, (Log{"ask"}));
}

// Calls the event methods directly, without a tick. An empty expected log means that the window
// must be left as it is, as for a start with a tray or a successful open without one.
TEST(LauncherTick, WindowShowsAndHidesByTrayAndBrowserResult) {
  struct Case {
    const char* what;
    bool has_tray;
    std::function<void(LauncherTick&)> act;
    Log expected;
  };
  const std::vector<Case> cases = {
      {"start with a tray", true, [](LauncherTick& m) { m.start(); }, {}},
      {"start without a tray", false, [](LauncherTick& m) { m.start(); }, {"show"}},
      {"opened, tray", true, [](LauncherTick& m) { m.browser_opened(true); }, {"hide"}},
      {"opened, no tray", false, [](LauncherTick& m) { m.browser_opened(true); }, {}},
      {"failed", true, [](LauncherTick& m) { m.browser_opened(false); }, {"status:" + std::string(kBrowserFailure), "show"}},
      {"close box, tray", true, [](LauncherTick& m) { m.close_requested(); }, {"hide"}},
      {"close box, no tray, idle", false, [](LauncherTick& m) { m.close_requested(); }, {"quit"}},
      {"open button", true, [](LauncherTick& m) { m.open_clicked(); }, {"open"}},
      {"reopen from a second start", true, [](LauncherTick& m) { m.reopen_requested(); }, {"open"}},
  };
  for (const auto& c : cases) {
    Rig rig(c.has_tray);
    c.act(*rig.model);
    EXPECT_EQ(rig.log, c.expected) << c.what;
  }
}

TEST(LauncherTick, AfterTheTrayIsLostTheCloseBoxIsTheExitRequest) {
  Rig rig;
  // The session makes the final exit request show up as "ask"; an idle launcher would log "quit"
  // instead.
  rig.state.active_sessions.push_back(open_session());
  rig.tray.push_back(TrayCommand::tray_lost);
  rig.model->tick();
  rig.model->browser_opened(true);  // no tray to fall back on: stays shown
  rig.model->close_requested();
  // browser_opened(true) adds nothing between "show" and "ask": has_tray_ is already false, so the
  // window is not hidden. answer_yes is false by default, so no "quit" follows.
  EXPECT_EQ(rig.log, (Log{"remove_tray", "show", "ask"}));
  EXPECT_FALSE(rig.model->has_tray());
}

// Follows a picker request from the queue to the submitted action. The expected log also pins the
// title, the start folder and, for files, the filter name and extension.
TEST(LauncherTick, Pickers) {
  struct Case {
    const char* what;
    bool signed_in;
    NativeRequest request;
    std::optional<std::string> picked;
    Log expected;
    std::optional<std::string> action;  // queued with the path in notes
  };
  const std::string folder_picker = "folder:Choose recording folder:/rec";
  const std::string file_picker = "file:Select a recording to play:/rec:Session recordings:avi";
  const std::vector<Case> cases = {
      {"signed out", false, NativeRequest::choose_recording_folder, "/x", {}, std::nullopt},
      {"folder chosen", true, NativeRequest::choose_recording_folder, "/x y/é", {folder_picker}, "recording_folder"},
      {"folder cancelled", true, NativeRequest::choose_recording_folder, std::nullopt, {folder_picker}, std::nullopt},
      {"recording chosen", true, NativeRequest::view_recordings, "/rec/a.avi", {file_picker}, "play_recording"},
      {"recording cancelled", true, NativeRequest::view_recordings, std::nullopt, {file_picker}, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.state.authenticated = c.signed_in;
    rig.state.recording_directory = "/rec";
    // Set in the signed-out case too, so an empty submitted list there shows that the picker did
    // not run, not that it was cancelled.
    rig.picked = c.picked;
    rig.natives.push_back(c.request);
    rig.model->tick();
    EXPECT_EQ(rig.log, c.expected) << c.what;
    // A request made while signed out is taken and dropped, not kept for a later sign-in.
    EXPECT_TRUE(rig.natives.empty()) << c.what;
    // Signed out and cancelled both queue nothing; the log tells them apart, being empty in the
    // first case and holding the picker call in the second.
    if (!c.action) {
      EXPECT_TRUE(rig.submitted.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(rig.submitted.size(), 1u) << c.what;
    const launcher::Action& a = rig.submitted[0];
    EXPECT_EQ(a.action, *c.action);
    EXPECT_EQ(a.notes, *c.picked);
    // Every other member at its default.
    EXPECT_TRUE(a.id.empty() && a.name.empty() && a.session_id.empty() && a.history_id.empty() && a.comment.empty() &&
                a.password.empty() && !a.allow_input && !a.allow_files && a.port == 0 && !a.automatic);
  }
}

TEST(LauncherTick, ARequestWhileAPickerIsOpenIsDropped) {
  Rig rig;
  rig.state.authenticated = true;
  rig.picked = "/chosen";
  // The nested tick takes the second request off the queue while picker_open_ is set, so it is
  // lost rather than delayed.
  rig.inside_modal = [&] {
    rig.natives.push_back(NativeRequest::view_recordings);
    rig.model->tick();
  };
  rig.natives.push_back(NativeRequest::choose_recording_folder);
  rig.model->tick();
  // The start folder after the last colon is empty because this test sets no recording_directory.
  EXPECT_EQ(rig.log, (Log{"folder:Choose recording folder:"}));
  ASSERT_EQ(rig.submitted.size(), 1u);
  EXPECT_EQ(rig.submitted[0].action, "recording_folder");
  // The picker is closed again: the next request is served.
  rig.natives.push_back(NativeRequest::view_recordings);
  rig.model->tick();
  EXPECT_EQ(rig.submitted.size(), 2u);
}

// The full state for one tick, not a change from the step before: a member left out means no
// incoming request, no pending entries or no active page. The opens member says whether that tick
// must open the page.
struct Step {
  std::optional<std::string> incoming;
  bool automatic = false;
  std::vector<std::string> pending;
  bool page_active = false;
  bool opens;
};

// Runs all steps on one Rig, since the behaviour under test is what the model remembers between
// ticks: the announced request, the one it opened for and the pending ids it has seen.
void run_steps(const char* what, const std::vector<Step>& steps) {
  Rig rig;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    rig.state.incoming.reset();
    if (s.incoming) {
      rig.state.incoming = signaling::IncomingRequest{false, *s.incoming, store::parse_device_id("123456789"), "", ""};
    }
    rig.state.automatic_accept = s.automatic;
    rig.state.pending.clear();
    for (const auto& id : s.pending) {
      rig.state.pending.push_back(store::History{.history_id = id, .device_id = store::parse_device_id("123456789")});
    }
    rig.page_active = s.page_active;
    // Cleared before each tick, so the check below covers that tick alone and also fails if the
    // page is opened twice in it.
    rig.log.clear();
    rig.model->tick();
    EXPECT_EQ(rig.log, s.opens ? Log{"open"} : Log{}) << what << ", tick " << i;
  }
}

TEST(LauncherTick, ReopeningThePage) {
  // The first tick marks "a" as opened and the second finds the mark. "b" differs from the
  // announced id, which drops the mark and opens again.
  run_steps("an incoming request opens once, a new one again",
            {{.incoming = "a", .opens = true}, {.incoming = "a", .opens = false}, {.incoming = "b", .opens = true},
             {.incoming = "b", .opens = false}});
  // With automatic acceptance the request is not announced, so it is treated as if there were
  // none.
  run_steps("automatic acceptance opens nothing", {{.incoming = "a", .automatic = true, .opens = false}});
  // The first tick opens nothing and therefore sets no mark, which leaves the second tick free to
  // open.
  run_steps("not within 3 s of a poll; the request still opens once the page is gone",
            {{.incoming = "a", .page_active = true, .opens = false},
             {.incoming = "a", .opens = true},
             {.incoming = "a", .opens = false}});
  // The empty tick in the middle drops the mark, so the same id counts as a new request.
  run_steps("the same request after a gap is announced again",
            {{.incoming = "a", .opens = true}, {.opens = false}, {.incoming = "a", .opens = true}});
  // Going from h1 and h2 to h2 alone adds no new id. The empty tick then forgets h2, so its return
  // opens the page again.
  run_steps("a new pending entry opens, a known one does not",
            {{.pending = {"h1"}, .opens = true},
             {.pending = {"h1"}, .opens = false},
             {.pending = {"h1", "h2"}, .opens = true},
             {.pending = {"h2"}, .opens = false},
             {.opens = false},
             {.pending = {"h2"}, .opens = true}});
  // The first tick records h1 as seen although it opens nothing.
  run_steps("an entry seen while the page was open opens nothing later",
            {{.pending = {"h1"}, .page_active = true, .opens = false}, {.pending = {"h1"}, .opens = false}});
  // In the second tick "a" is already marked, so the open comes from h1 alone; in the third both
  // are known.
  run_steps("a new pending entry reopens for an incoming request already opened",
            {{.incoming = "a", .opens = true},
             {.incoming = "a", .pending = {"h1"}, .opens = true},
             {.incoming = "a", .pending = {"h1"}, .opens = false}});
}

// Nine misses, one sighting and nine more misses report nothing, although 18 ticks missed in
// total. The next miss is the tenth in a row and reports the loss; the one after it is silent
// because the loss was already reported.
TEST(TrayPresence, LostOnceAfterTenMissingTicksInARow) {
  TrayPresence presence;
  for (int i = 0; i < kTrayMissingTicks - 1; ++i) EXPECT_FALSE(presence.lost_after(false));
  EXPECT_FALSE(presence.lost_after(true));  // back in time: the count starts again
  for (int i = 0; i < kTrayMissingTicks - 1; ++i) EXPECT_FALSE(presence.lost_after(false));
  EXPECT_TRUE(presence.lost_after(false));
  EXPECT_FALSE(presence.lost_after(false));
}

}  // namespace
}  // namespace loomview::launcher_window
