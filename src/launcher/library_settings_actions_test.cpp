/*
 * Runs the launcher's library and settings actions and checks the status text, the returned state,
 * the store, the log and the recorded shell calls. Helpers fill in an internal action, and run()
 * carries it out and returns the state that results. Steps within a test build on each other,
 * because saved devices, access settings and shell calls carry over from one run to the next. A
 * refused action shows the user a general text, while the precise reason is looked up in the log.
 */
#include "launcher/launcher_actions_fixture.h"
#include "launcher/launcher_shell.h"

namespace loomview::launcher {
namespace {

class LibraryActions : public LauncherActions {
 protected:
  Action device(const char* name, const char* id, const char* display, const char* notes = "") {
    Action a = internal_action(name);
    a.id = id;
    a.name = display;
    a.notes = notes;
    return a;
  }
  Action comment_on(const char* name, const std::string& history_id, const char* text) {
    Action a = internal_action(name);
    a.id = "123456789";
    a.history_id = history_id;
    a.comment = text;
    return a;
  }
};

TEST_F(LibraryActions, SavedDevicesAndTheirTexts) {
  load();
  // The dashes are only a way of writing the ID: this entry and "123456789" below are the same
  // device, so the second save is refused as a duplicate.
  LauncherState s = run(device("save", "123-456-789", "Printer room", "3rd floor"));
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].display_name, "Printer room");
  const std::string status = s.status;
  EXPECT_EQ(run(device("save", "123456789", "Again")).status, "This Remote ID is already in the Connection List.");
  EXPECT_EQ(run(device("save", "987654321", "")).status, "Enter a connection name.");
  // An empty name has its own text when saving but falls back to the general failure text when
  // editing. The saved name is not touched, and the next edit works on the same entry.
  EXPECT_EQ(run(device("edit", "123456789", "")).status, "The requested operation could not be completed.");
  EXPECT_EQ(run(device("edit", "123456789", "Front desk")).devices.at(0).display_name, "Front desk");

  // Deleting keeps the history; an ID that does not parse changes nothing.
  auto lease = store::begin_session_record(c->store, store::parse_device_id("123456789"), store::Direction::outgoing, "", "");
  lease.drop();
  s = run(device("delete", "123456789", ""));
  EXPECT_TRUE(s.devices.empty());
  EXPECT_EQ(store::list_history(c->store, store::parse_device_id("123456789")).size(), 1u);
  EXPECT_EQ(run(device("history", "123456789", "")).history.size(), 1u);
  // Nine characters, but the last one is no digit, so the ID does not parse and the edit fails
  // before it can create or rename a device.
  EXPECT_EQ(run(device("edit", "12345678!", "Bad")).status, "The requested operation could not be completed.");
  EXPECT_TRUE(store::list_saved_devices(c->store, "").empty());
}

TEST_F(LibraryActions, CommentsSkipAndHistoryComment) {
  load();
  auto first = store::begin_session_record(c->store, store::parse_device_id("123456789"), store::Direction::outgoing, "", "");
  auto second = store::begin_session_record(c->store, store::parse_device_id("123456789"), store::Direction::outgoing, "", "");
  const std::string id1 = first.history().history_id;
  const std::string id2 = second.history().history_id;
  {
    // The mutex is held just for this block. It is not recursive and action handlers lock it
    // themselves, so it has to be free again before run().
    std::lock_guard lock(c->shared->mutex);
    c->shared->state.pending = {first.history(), second.history()};
  }
  // Two sessions of which only the first is known to the server (it has no mapping for the other).
  c->comment_sync[id1] = "no-such-session";
  c->comment_sync[id2] = "other";

  // A post that fails is logged; the comment stays stored and the prompt goes.
  LauncherState s = run(comment_on("comment", id1, "  done  "));
  EXPECT_EQ(s.pending.size(), 1u);
  // The mapping is dropped even though the post failed, so the same comment is not posted a second
  // time.
  EXPECT_FALSE(c->comment_sync.count(id1));
  EXPECT_NE(log_text().find(" outgoing_comment_sync: "), std::string::npos);

  // Forget the failed post of the first comment, so that the request found below can only come
  // from the skip.
  f.server().clear_requests();
  // Skipping is sent as an empty comment. The text given here must reach neither the server nor
  // the stored row.
  s = run(comment_on("skip", id2, "ignored"));
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(sent("/api/connections/comment"));
  EXPECT_NE(body_of("/api/connections/comment").find("\"comment\":\"\""), std::string::npos);
  auto rows = store::list_history(c->store, store::parse_device_id("123456789"));
  for (const auto& r : rows) {
    EXPECT_FALSE(r.comment_pending);
    EXPECT_EQ(r.comment, r.history_id == id1 ? "done" : "");
  }
  EXPECT_TRUE(s.history.empty());  // comment and skip leave the shown history alone

  s = run(comment_on("history_comment", id2, "later note"));
  ASSERT_EQ(s.history.size(), 2u);
  // The order of the two rows is not part of this check, so the note is searched for in both.
  EXPECT_TRUE(std::any_of(s.history.begin(), s.history.end(), [](const auto& h) { return h.comment == "later note"; }));
}

// Adds nothing to the base fixture; it gives the settings tests a suite name of their own.
class SettingsActions : public LauncherActions {};

TEST(LauncherShell, AFileThatDoesNotResolveFailsBeforeTheShell) {
  testing::TempDir dir;
  platform::RecordingShell shell;
  // The missing file must raise an error without a shell call. The comparison at the end proves
  // the second half, since it expects a single recorded call.
  EXPECT_NE(error_of([&] { open_with_shell(shell, dir.path() / "missing.avi"); }), "");
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  testing::write_file(dir.path() / "real" / "a b.avi", "");
  // The path goes through the link, back up and through the link again. It resolves to real/a
  // b.avi, and the space in the name arrives without quoting.
  open_with_shell(shell, dir.path() / "link" / ".." / "link" / "a b.avi");
  EXPECT_EQ(shell.calls(),
            std::vector<std::string>{"path " + std::filesystem::canonical(dir.path() / "real" / "a b.avi").string()});
}

TEST_F(SettingsActions, AccessSettingsKeepWhatIsNotGiven) {
  load();
  Action a = internal_action("access_config");
  a.id = "ask";
  // IDs come one per line. They return in dashed form and sorted: 987654321 is given first but
  // 987-654-321 is listed last.
  a.notes = "987654321\n123456789";
  a.fps = 5;
  a.port = 9100;
  a.allow_clipboard = false;
  a.lock_after_session = true;
  LauncherState s = run(a);
  EXPECT_EQ(s.status, "Access settings saved");
  EXPECT_EQ(s.access_ids, (std::vector<std::string>{"123-456-789", "987-654-321"}));
  EXPECT_EQ(s.recording_fps, 5);
  EXPECT_EQ(s.listen_port, 9100);
  EXPECT_FALSE(s.allow_clipboard);
  // The action left this switch unset, so it keeps its value while the two switches that were
  // given change.
  EXPECT_TRUE(s.allow_input);
  EXPECT_TRUE(s.lock_after_session);

  Action keep = internal_action("access_config");
  keep.id = "accept_all";
  s = run(keep);  // fps 0, port 0 and no switches keep the current ones
  EXPECT_EQ(s.recording_fps, 5);
  EXPECT_EQ(s.listen_port, 9100);
  EXPECT_FALSE(s.allow_clipboard);
  EXPECT_TRUE(s.lock_after_session);
  EXPECT_EQ(s.access_mode, AccessMode::accept_all);
  // The settings on disk must equal those in memory, otherwise a restart would bring back other
  // values.
  EXPECT_EQ(load_access_config(f.data()), c->access);

  // The mode "ask" is valid and the rate 3 is not. Because the mode stays accept_all, a single bad
  // field is shown to reject the whole action, with nothing applied in part.
  Action bad = keep;
  bad.fps = 3;
  bad.id = "ask";
  const AccessConfig before = c->access;
  s = run(bad);
  EXPECT_EQ(s.status, "The requested operation could not be completed.");
  EXPECT_EQ(c->access, before);
  EXPECT_EQ(s.access_mode, AccessMode::accept_all);
  EXPECT_NE(log_text().find("access_config: Choose a valid frame rate"), std::string::npos);

  Action folder = internal_action("recording_folder");
  folder.notes = "relative/folder";
  EXPECT_EQ(run(folder).status, "The requested operation could not be completed.");
  folder.notes = stubs.path().string();
  s = run(folder);
  EXPECT_EQ(s.status, "Recording folder selected");
  EXPECT_EQ(s.recording_directory, stubs.path().string());
}

TEST_F(SettingsActions, RecordingsReportAndUpdateGoThroughTheShell) {
  load();
  Action play = internal_action("play_recording");
  play.notes = (f.data() / "elsewhere.avi").string();
  EXPECT_EQ(run(play).status,
            "Could not play the recording. Select a completed AVI in the recording folder and check that a video player "
            "is installed.");
  // The file was never created, so the action has to fail before anything is handed to the shell.
  EXPECT_TRUE(shell.calls().empty());

  // The report is written even when opening it fails.
  int exported = 0;
  // Stands in for the real export: it counts the calls, checks the inputs it is given and leaves a
  // file that open_with_shell can resolve.
  c->export_activity_report = [&](const ActivityReportInput& in) {
    ++exported;
    EXPECT_EQ(in.data_dir, f.data());
    EXPECT_EQ(in.store, c->store);
    EXPECT_EQ(in.account_email, "ann@example.test");
    testing::write_file(f.data() / "report.html", "<html></html>");
    return f.data() / "report.html";
  };
  shell.fail_path = "Windows could not open the selected file (ShellExecute error 4)";
  EXPECT_EQ(run("analytics").status, "Connection analysis could not be opened. Check your default browser.");
  EXPECT_EQ(exported, 1);
  shell.fail_path.reset();
  EXPECT_EQ(run("analytics").status, "Connection analysis opened in your browser");
  const std::string canonical = std::filesystem::canonical(f.data() / "report.html").string();
  // Both attempts are listed, since the recording shell also notes a call that it was told to
  // fail.
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"path " + canonical, "path " + canonical}));

  // Opening the download page leaves the status alone, so the text from the report is still shown
  // afterwards.
  const std::string status = state().status;
  EXPECT_EQ(run("open_update").status, status);
  EXPECT_EQ(shell.calls().back(), "url " + std::string(signaling::default_download_url()));

  // Signed out: neither the recording nor the report is touched.
  run("logout");
  // This file exists, so a missing path cannot be the reason for the refusal; the log names the
  // missing sign-in.
  play.notes = canonical;
  run(play);
  run("analytics");
  EXPECT_EQ(exported, 2);
  // Two openings of the report and one of the download page; the two signed-out actions add none.
  EXPECT_EQ(shell.calls().size(), 3u);
  EXPECT_NE(log_text().find("play_recording: Sign in to view recordings"), std::string::npos);
  EXPECT_NE(log_text().find("analytics: Sign in to view connection analysis"), std::string::npos);
}

}  // namespace
}  // namespace loomview::launcher
