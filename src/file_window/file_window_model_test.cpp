/*
 * Checks the window model against exact expected values: rectangles, texts, refresh decisions, the
 * JSON of user actions, dialog contents and the steps of a drag. The cases build small pane, job
 * and state values by hand, pass them to the model and compare the results, so no display is
 * needed. The tests share two small builders but no fixture. Those that format times set the
 * process-wide time zone themselves, so each can run alone.
 */
#include "file_window/file_window_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace loomview::file_window {
namespace {

using nlohmann::json;

// Wraps rows in the shared list a pane holds. The vector is const, so a test changes rows by
// assigning a new list, which leaves other panes with the old one untouched.
EntryList entries_of(std::vector<Entry> list) { return std::make_shared<const std::vector<Entry>>(std::move(list)); }

// Sets only id and state; the rest keeps its defaults. The default side counts as local, which is
// why job a in the details test reads "Local → Host".
TransferJob job(std::uint64_t id, std::string state) {
  TransferJob j;
  j.id = id;
  j.state = std::move(state);
  return j;
}

TEST(FileWindowLayout, FollowsTheClientSizeAndTheQueueBand) {
  const auto l = layout_transfer_window(1000, 700, false);
  // 1000 less two margins and one gap of 10 leaves 970, so each pane gets 485 and the second
  // starts at 10 + 485 + 10 = 505. The expected rectangles need their parentheses, because the
  // preprocessor would split the macro arguments at commas inside braces.
  EXPECT_EQ(l.panes[0].header, (Rect{10, 10, 485, 24}));
  EXPECT_EQ(l.panes[1].header, (Rect{505, 10, 485, 24}));
  EXPECT_EQ(l.panes[0].list, (Rect{10, 152, 485, 255}));  // L = 467 - 212
  EXPECT_EQ(l.queue_list, (Rect{10, 457, 980, 163}));
  EXPECT_EQ(l.queue_buttons[6], (Rect{10 + 44 * 6, 417, 38, 32}));
  EXPECT_EQ(l.status_label, (Rect{325, 421, 665, 30}));
  EXPECT_EQ(l.details_box, (Rect{10, 624, 980, 66}));
  // Button 4 closes the address row: it starts at 954, 6 px after the address box ends at 505 +
  // 443 = 948.
  EXPECT_EQ(l.panes[1].buttons[4], (Rect{505 + 485 - 36, 76, 36, 28}));
  EXPECT_EQ(l.panes[1].address_box, (Rect{505, 76, 443, 28}));
  EXPECT_EQ(l.panes[1].roots_box, (Rect{673, 40, 317, 300}));

  const auto expanded = layout_transfer_window(1000, 700, true);
  // The queue list grows upwards only: its bottom stays at 235 + 385 = 457 + 163 = 620, while the
  // pane lists shrink from 255 to 40 px.
  EXPECT_EQ(expanded.queue_list, (Rect{10, 235, 980, 385}));  // B = 455, D = 245
  EXPECT_EQ(expanded.panes[0].list.height, 40);

  // Narrower than 600 lays out as 600; the odd pixel goes to REMOTE.
  const auto narrow = layout_transfer_window(400, 200, false);
  // 600 - 30 = 570 gives 285 twice; at 601 the remaining 571 splits into 285 and 286.
  EXPECT_EQ(narrow.panes[0].header.width, 285);
  EXPECT_EQ(narrow.panes[1].header, (Rect{305, 10, 285, 24}));
  EXPECT_EQ(narrow.queue_list.y, 360 - 180 - 10);
  EXPECT_EQ(layout_transfer_window(601, 700, false).panes[1].header.width, 286);
}

TEST(FileWindowLayout, PlacementOnTheWorkArea) {
  // The 12 px margin is taken off both sides before the cap: 1920 - 24 is cut to 1240, while 1024
  // - 24 = 1000 and 740 - 24 = 716 stand.
  EXPECT_EQ(place_transfer_window({0, 0, 1920, 1040}), (Rect{12, 12, 1240, 840}));
  EXPECT_EQ(place_transfer_window({0, 0, 1024, 740}), (Rect{12, 12, 1000, 716}));
  EXPECT_EQ(place_transfer_window({1920, 30, 1280, 770}), (Rect{1932, 42, 1240, 746}));
  // 10 - 24 and 20 - 24 are negative, so the size is held at 1 × 1.
  EXPECT_EQ(place_transfer_window({0, 0, 10, 20}), (Rect{12, 12, 1, 1}));
}

TEST(FileWindowTexts, ButtonsMenusAndGlyphs) {
  // The text names where the files go, so it depends on the pane. Menu item 0 must agree with
  // button 5, whose command it runs.
  EXPECT_EQ(pane_button_texts(0)[5].tooltip, "Copy to host");
  EXPECT_EQ(pane_button_texts(1)[5].tooltip, "Copy to local");
  EXPECT_EQ(pane_menu_texts(0)[0], "Copy to host");
  EXPECT_EQ(pane_menu_texts(1)[0], "Copy to local");
  EXPECT_EQ(toolbar_glyph("\uE72B"), "←");
  EXPECT_EQ(toolbar_glyph("\uE712"), "…");
  EXPECT_EQ(toolbar_glyph("\uE769x\uE740"), "Ⅱx↕");
  EXPECT_EQ(toolbar_glyph("plain ✎"), "plain ✎");
}

TEST(FileWindowTexts, SizesTypesAndProgress) {
  // TB is the largest unit, so 5 × 2^50 bytes has to print as 5120.0 TB.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048576, "1.0 MB"},    {5ull << 50, "5120.0 TB"},
      {1048575, "1024.0 KB"},  // rounds up without moving to the next unit
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(format_size_text(n), text) << n;

  // Only the text after the last dot counts. A leading dot starts no extension, while the trailing
  // dot of "notes." gives an empty one, hence " file" with its leading space. A directory is a
  // Folder whatever its name.
  const std::vector<std::pair<Entry, std::string>> types = {
      {{"archive.tar.gz", 1, false, 0}, "GZ file"}, {{".profile", 1, false, 0}, "File"},
      {{"notes.", 1, false, 0}, " file"},           {{"README", 1, false, 0}, "File"},
      {{"photos.d", 0, true, 0}, "Folder"},
  };
  for (const auto& [e, text] : types) EXPECT_EQ(entry_type_text(e), text) << e.name;
  EXPECT_EQ(entry_size_text({"d", 4096, true, 0}), "");
  EXPECT_EQ(entry_size_text({"f", 4096, false, 0}), "4.0 KB");

  EXPECT_EQ(format_progress_text(0, 0), "0 B / 0 B (0%)");
  EXPECT_EQ(format_progress_text(3000, 2048), "2.9 KB / 2.0 KB (100%)");
  EXPECT_EQ(progress_percent(512, 1024), 50u);
  // A wrapped product would be 2^64 - 100 and give 0; held at 2^64 - 1 and divided by the same
  // total, it gives 1.
  EXPECT_EQ(progress_percent(~0ull, ~0ull), 1u);  // the product saturates before the division
}

TEST(FileWindowTexts, ModifiedTimes) {
  // The function prints local time, so the expected texts hold only in a fixed zone; tzset applies
  // the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(format_modified_time(0), "—");
  EXPECT_EQ(format_modified_time(1741338300), "2025-03-07 09:05");
  // The last second of a signed 64-bit file time: 2^63 - 1 ticks of 100 ns are 922337203685 s from
  // 1601, less the 11644473600 s up to 1970.
  EXPECT_EQ(format_modified_time(910'692'730'085), "30828-09-14 02:48");
  EXPECT_EQ(format_modified_time(910'692'730'086), "—");
  EXPECT_EQ(format_modified_time(~0ull), "—");
}

TEST(FileWindowTexts, HeadersQueueRowsAndDetails) {
  PaneState pane;
  pane.user = "ann";
  EXPECT_EQ(pane_header_text(0, pane), "LOCAL · User: ann");
  pane.loading = true;
  EXPECT_EQ(pane_header_text(1, pane), "REMOTE · User: ann · Loading…");

  TransferJob a = job(1, "Copying");
  a.names = {"a.txt", "b"};
  a.source_folder = "\\\\?\\C:\\src";
  a.destination = "/dst";
  a.bytes_done = 5;
  a.bytes_total = 10;
  a.message = "half";
  TransferJob b = job(2, "Queued");
  b.side = kRemoteSide;
  b.names = {"c"};
  EXPECT_EQ(job_names_text(a), "a.txt, b");
  EXPECT_EQ(job_direction_text(a), "Local → Host");
  EXPECT_EQ(job_direction_text(b), "Host → Local");
  // Each job takes three lines, and the third stays as an empty line when there is no message. No
  // selection lists both jobs, whereas an unknown id, 9 below, gives an empty text.
  EXPECT_EQ(format_job_details({a, b}, std::nullopt),
            "a.txt, b | Copying | 5 / 10 bytes\r\nC:\\src → /dst\r\nhalf\r\n"
            "c | Queued | 0 / 0 bytes\r\n → \r\n\r\n");
  EXPECT_EQ(format_job_details({a, b}, 2u), "c | Queued | 0 / 0 bytes\r\n → \r\n\r\n");
  EXPECT_EQ(format_job_details({a, b}, 9u), "");
}

TEST(FileWindowRefresh, ListRebuildKeepsViewAndFocusInTheSameFolder) {
  PaneState before;
  before.path = "/r";
  before.entries = entries_of({{"a", 1, false, 0}, {"b", 1, false, 0}, {"c", 1, false, 0}});
  PaneState now = before;
  now.entries = entries_of(std::vector<Entry>(50, Entry{"x", 1, false, 0}));

  // The row to reveal is the last of the old view, 10 + 20 - 1 = 29. The focused name is looked up
  // in the old entries, where row 1 is "b".
  auto keep = plan_list_rebuild(now, before, 10, 20, 1);
  EXPECT_EQ(keep.focused_name, "b");
  EXPECT_EQ(keep.visible_row, 29u);
  // 40 + 20 - 1 = 59 is past the 50 new rows, so the last one, 49, is used.
  keep = plan_list_rebuild(now, before, 40, 20, 7);  // focus beyond the old rows; view clamps
  EXPECT_FALSE(keep.focused_name);
  EXPECT_EQ(keep.visible_row, 49u);
  EXPECT_FALSE(plan_list_rebuild(now, before, 0, 20, 0).visible_row);  // at the top already

  now.path = "/other";
  keep = plan_list_rebuild(now, before, 10, 20, 1);
  EXPECT_FALSE(keep.focused_name);
  EXPECT_FALSE(keep.visible_row);
}

TEST(FileWindowRefresh, RootsJobsQueueControlsAndReady) {
  PaneState a, b;
  a.root_folders = {"/", "/mnt"};
  b.root_folders = {"/", "/mnt"};
  EXPECT_FALSE(root_folders_changed(a, b));
  b.root_folders[1] = "/media";
  EXPECT_TRUE(root_folders_changed(a, b));

  // Both states differ here, yet only the ids count.
  EXPECT_FALSE(job_ids_changed({job(1, "Queued"), job(2, "Copying")}, {job(1, "Copying"), job(2, "Failed")}));
  EXPECT_TRUE(job_ids_changed({job(1, "Queued"), job(3, "Queued")}, {job(1, "Queued"), job(2, "Queued")}));
  EXPECT_TRUE(job_ids_changed({job(1, "Queued")}, {}));
  EXPECT_EQ(keep_selected_job({job(1, "Queued")}, 1u), 1u);
  EXPECT_FALSE(keep_selected_job({job(1, "Queued")}, 2u));

  TransferState s;
  s.supports_pause = true;
  s.jobs = {job(1, "Copying"), job(2, "Failed"), job(3, "Copying")};
  // Job 3 stays "Copying" and differs from job 1 by its flag alone; that swaps pause for resume in
  // its case below.
  s.jobs[2].pause_flag->store(true);
  struct Case {
    std::optional<std::uint64_t> selected;
    bool supports_pause;
    QueueControls want;
  };
  // Flags in order: pause, resume button, resume menu, cancel, retry menu. Without pause support a
  // running job can still be cancelled; no selection and the unknown id 7 enable nothing.
  const std::vector<Case> cases = {
      {std::nullopt, true, {}},
      {1u, true, {true, false, false, true, false}},
      {1u, false, {false, false, false, true, false}},
      {2u, true, {false, false, false, false, true}},
      {3u, true, {false, true, true, true, false}},
      {7u, true, {}},
  };
  for (const auto& c : cases) {
    s.supports_pause = c.supports_pause;
    const auto got = queue_controls(s, c.selected);
    EXPECT_EQ(got.pause, c.want.pause);
    EXPECT_EQ(got.resume_button, c.want.resume_button);
    EXPECT_EQ(got.resume_menu, c.want.resume_menu);
    EXPECT_EQ(got.cancel, c.want.cancel);
    EXPECT_EQ(got.retry_menu, c.want.retry_menu);
  }

  TransferState r;
  // Fresh panes have no error but no listing either, so both also need a generation.
  EXPECT_FALSE(ready_to_report(r));
  r.panes[0].generation = 1;
  r.panes[1].generation = 2;
  EXPECT_TRUE(ready_to_report(r));
  r.panes[1].error = "Access denied";
  EXPECT_FALSE(ready_to_report(r));
}

TEST(FileWindowRefresh, NavigationMorePagesAndDetailsScroll) {
  PaneState p;
  p.generation = 5;
  // The generation must have moved past the starting 5 and loading must have ended; neither is
  // enough alone.
  EXPECT_FALSE(navigation_finished(p, 5));
  p.generation = 6;
  p.loading = true;
  EXPECT_FALSE(navigation_finished(p, 5));
  p.loading = false;
  EXPECT_TRUE(navigation_finished(p, 5));
  EXPECT_EQ(navigation_row(10, std::nullopt), 0u);
  EXPECT_EQ(navigation_row(10, 20u), 9u);
  EXPECT_FALSE(navigation_row(0, std::nullopt));

  p.more = true;
  p.entries = entries_of(std::vector<Entry>(30, Entry{"x", 1, false, 0}));
  // The next page is due once the entries reach no more than two rows past the view: 0 + 20 + 2 =
  // 22 is short of 30, while 8 + 20 + 2 = 30 meets it.
  EXPECT_FALSE(wants_more_page(p, std::nullopt, 0, 20));  // 30 > 22
  EXPECT_TRUE(wants_more_page(p, std::nullopt, 8, 20));   // 30 <= 30
  EXPECT_FALSE(wants_more_page(p, 6u, 8, 20));            // asked already for this generation
  // A request remembered for generation 5 does not hold back one for generation 6.
  EXPECT_TRUE(wants_more_page(p, 5u, 8, 20));
  p.error = "gone";
  EXPECT_FALSE(wants_more_page(p, std::nullopt, 8, 20));
  p.error.clear();
  p.entries = entries_of({{"a", 1, false, 0}, {"b", 1, false, 0}});
  EXPECT_TRUE(wants_more_page(p, std::nullopt, 0, 0));  // no rows seen yet: up to 2
  p.more = false;
  EXPECT_FALSE(wants_more_page(p, std::nullopt, 0, 0));
  p.path = "/r";
  EXPECT_EQ(more_action(1, p), (json{{"action", "more"}, {"side", 1}, {"path", "/r"}}));

  // 2 + 3 = 5 is short of 40 lines, so the position is kept; 37 + 3 = 40 reaches the end.
  const auto up = details_scroll(2, 40, 66);  // 3 lines shown, scrolled up
  EXPECT_TRUE(up.keep_first_line);
  EXPECT_EQ(up.first_line, 2);
  EXPECT_FALSE(details_scroll(37, 40, 66).keep_first_line);  // at the end: follow
  EXPECT_FALSE(details_scroll(0, 1, 0).keep_first_line);
}

TEST(FileWindowEvents, ActionsOfUserEvents) {
  // Rows may come in any order and are posted ascending, together with the generation of the
  // listing they index.
  EXPECT_EQ(select_action(1, {4, 0, 2}, 9),
            (json{{"action", "select"}, {"side", 1}, {"indices", {0, 2, 4}}, {"generation", 9}}));
  EXPECT_FALSE(sort_action(0, 0));
  EXPECT_FALSE(sort_action(0, 5));
  EXPECT_EQ(*sort_action(1, 2), (json{{"action", "sort"}, {"side", 1}, {"key", "modified"}, {"toggle", true}}));
  EXPECT_EQ((*sort_action(0, 4))["key"], "size");
  // Blanks around the path are cut off; a path of blanks alone is still posted, as an empty one.
  EXPECT_EQ(browse_action(0, "  /tmp/x \t"), (json{{"action", "browse"}, {"side", 0}, {"path", "/tmp/x"}}));
  EXPECT_EQ(browse_action(0, "   ")["path"], "");
  EXPECT_EQ(pane_command_word(2), "up");
  EXPECT_EQ(pane_command_word(4), "");

  PaneState p;
  p.entries = entries_of({{"dir", 0, true, 0}, {"f.txt", 3, false, 0}});
  EXPECT_TRUE(opens_folder(p, 0u));
  EXPECT_FALSE(opens_folder(p, 1u));
  EXPECT_FALSE(opens_folder(p, 2u));
  EXPECT_FALSE(opens_folder(p, std::nullopt));

  const auto folder = first_selected_entry(p, 0u);
  const auto file = first_selected_entry(p, 1u);
  struct Case {
    std::string_view word;
    std::optional<Entry> selected;
    PaneCommandEffect want;
  };
  // Rename takes files only, while delete and properties also accept a folder. Commands such as
  // mkdir and up need no selection.
  const std::vector<Case> cases = {
      {"rename", folder, PaneCommandEffect::nothing},       {"rename", file, PaneCommandEffect::name_dialog},
      {"rename", std::nullopt, PaneCommandEffect::nothing}, {"delete", folder, PaneCommandEffect::delete_confirmation},
      {"delete", std::nullopt, PaneCommandEffect::nothing}, {"properties", folder, PaneCommandEffect::properties},
      {"properties", std::nullopt, PaneCommandEffect::nothing}, {"mkdir", std::nullopt, PaneCommandEffect::name_dialog},
      {"up", std::nullopt, PaneCommandEffect::post},        {"copy", file, PaneCommandEffect::post},
  };
  for (const auto& c : cases) EXPECT_EQ(pane_command_effect(c.word, c.selected), c.want) << c.word;

  // Failed and cancelled count alike, and the later position wins, so job 3 comes before job 1.
  EXPECT_EQ(retry_last_failed({job(1, "Failed"), job(2, "Completed"), job(3, "Cancelled")}), 3u);
  EXPECT_EQ(retry_last_failed({job(1, "Failed"), job(2, "Completed")}), 1u);
  EXPECT_FALSE(retry_last_failed({job(2, "Completed")}));
  EXPECT_EQ(job_at_row({job(4, "Queued"), job(8, "Queued")}, 1u), 8u);
  EXPECT_FALSE(job_at_row({job(4, "Queued")}, 1u));

  EXPECT_FALSE(close_needs_confirmation({}));
  EXPECT_FALSE(close_needs_confirmation({job(1, "Completed"), job(2, "Failed"), job(3, "Cancelled")}));
  for (const char* state : {"Queued", "Scanning", "Copying", "Paused", "Resuming", "Cancelling"}) {
    EXPECT_TRUE(close_needs_confirmation({job(1, "Completed"), job(2, state)})) << state;
  }
}

TEST(FileWindowDialogs, ConflictButtonsByTypeAndAnswers) {
  // Joins label and choice so that one comparison covers the texts, the answers and their order.
  auto labels = [](const DialogSpec& d) {
    std::vector<std::string> out;
    for (const auto& b : d.buttons) out.push_back(b.label + "=" + b.choice);
    return out;
  };
  PendingConflict c{"photos", "/remote", true, true, 1};
  auto d = conflict_dialog(c);
  EXPECT_EQ(d.title, "Destination already exists");
  EXPECT_EQ(d.message, "photos\n/remote");
  EXPECT_TRUE(d.apply_to_all);
  EXPECT_FALSE(d.name_box);
  // Merging and replacing send the same choice and differ only in label; when the types differ,
  // that button is left out and the others move up.
  EXPECT_EQ(labels(d), (std::vector<std::string>{"Merge folders=replace", "Skip=skip", "Keep both=keep", "Cancel=cancel"}));
  c.directory = false;
  EXPECT_EQ(labels(conflict_dialog(c))[0], "Replace=replace");
  c.same_type = false;
  EXPECT_EQ(labels(conflict_dialog(c)), (std::vector<std::string>{"Skip=skip", "Keep both=keep", "Cancel=cancel"}));
  EXPECT_EQ(dialog_button_rect(0), (Rect{12, 170, 130, 30}));
  // Buttons are 130 px wide and 4 px apart: 12 + 3 × 134 = 414.
  EXPECT_EQ(dialog_button_rect(3), (Rect{414, 170, 130, 30}));
  EXPECT_EQ(conflict_answer("cancel", true), (json{{"action", "conflict"}, {"choice", "cancel"}, {"all", true}}));

  const auto mk = name_dialog("mkdir", "ignored");
  EXPECT_EQ(mk.title, "New folder");
  EXPECT_EQ(mk.name_text, "New folder");
  EXPECT_FALSE(mk.apply_to_all);
  const auto rn = name_dialog("rename", "a.txt");
  EXPECT_EQ(rn.title, "Rename file");
  EXPECT_EQ(rn.name_text, "a.txt");
  EXPECT_EQ(labels(rn), (std::vector<std::string>{"Save=save", "Cancel=cancel"}));
  EXPECT_FALSE(name_answer("rename", 1, "cancel", "b.txt", "/r", "a.txt"));
  // An empty name is posted as typed; name_answer does not judge it.
  EXPECT_EQ(*name_answer("rename", 1, "save", "", "/r", "a.txt"),
            (json{{"action", "rename"}, {"side", 1}, {"name", ""}, {"path", "/r"}, {"entry", "a.txt"}}));

  EXPECT_EQ(delete_text("<b>x</b>"), "Delete <b>x</b>? Only files and empty folders can be deleted.");
  EXPECT_EQ(delete_action(0, "/l", "a"), (json{{"action", "delete"}, {"side", 0}, {"path", "/l"}, {"entry", "a"}}));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(properties_text("/l", {"d", 4096, true, 0}), "/l\n4096 bytes\nModified: —");
}

TEST(FileWindowDrag, DropsByWhereThePointerIs) {
  TransferState s;
  s.panes[0].path = "/local";
  // These three names give the "3 item(s)" in the status text.
  s.panes[0].selection = {"a", "b", "c"};
  s.panes[1].path = "/remote";
  s.panes[1].entries = entries_of({{"Photos", 0, true, 0}, {"Music", 0, true, 0}, {"f.txt", 1, false, 0}});

  PaneDrag drag;
  drag.begin(0, s);
  EXPECT_TRUE(drag.dragging());
  EXPECT_EQ(drag.target(), 1u);
  EXPECT_EQ(drag.status(), kDragBegins);
  drag.move(true, 0u);
  EXPECT_EQ(drag.highlight(), 0u);
  EXPECT_EQ(drag.status(), "Copy 3 item(s) to /remote/Photos");
  drag.move(true, 1u);
  EXPECT_EQ(drag.highlight(), 1u);
  drag.move(false, std::nullopt);
  EXPECT_FALSE(drag.highlight());
  EXPECT_EQ(drag.status(), kDragOutside);

  struct Case {
    bool in_target;
    std::optional<std::size_t> row;
    std::optional<std::string> destination;
  };
  // Only a folder row extends the path; a file row, the space below and a row past the entries
  // mean the shown folder. Being outside the target overrides the row.
  const std::vector<Case> cases = {
      {true, 0u, "/remote/Photos"},  // folder row
      {true, 2u, "/remote"},         // file row
      {true, std::nullopt, "/remote"},  // below the rows
      {true, 9u, "/remote"},         // beyond the rendered entries
      {false, 0u, std::nullopt},     // the source list or outside the window
  };
  for (const auto& c : cases) {
    // A release ends the drag, so each case has to begin a new one.
    drag.begin(0, s);
    const auto posted = drag.release(c.in_target, c.row);
    EXPECT_FALSE(drag.dragging());
    if (!c.destination) {
      EXPECT_FALSE(posted);
      continue;
    }
    ASSERT_TRUE(posted);
    EXPECT_EQ(*posted, (json{{"action", "copy"}, {"side", 0}, {"destination", *c.destination}}));
  }

  drag.begin(0, s);
  drag.cancel();  // Esc
  EXPECT_FALSE(drag.release(true, 0u));
}

}  // namespace
}  // namespace loomview::file_window
