/*
 * Drives the engine through TransferRig against a fake file service and checks both the resulting
 * state and the requests made. Actions are handled on another thread, so the tests wait for a
 * state, a generation or a request before checking results. Scripts replace selected replies to
 * force bad listings, stalls and failed jobs, and return nullopt to leave a request to the fake.
 * Selections, pauses and cancels take effect inside the call, which is why some checks follow them
 * directly.
 */
#include "file_window/transfer_test_rig.h"

#include <gtest/gtest.h>

namespace loomview::file_window {
namespace {

using nlohmann::json;
using testing::FakeFileService;

// Keeps the listing's order, so comparing the result checks the sort as well as the contents.
std::vector<std::string> names_of(const PaneState& pane) {
  std::vector<std::string> out;
  for (const auto& e : *pane.entries) out.push_back(e.name);
  return out;
}

TEST(TransferEngine, StartsUpInOrderAndShowsBothSides) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/b.txt", 3);
  rig.fake.add_folder(0, "/local/A");
  rig.fake.add_file(1, "/remote/r.bin", 5);
  rig.fake.set_roots(1, {"/remote", "/", "/Volumes/Data"});
  rig.start();

  const auto log = rig.fake.requests();
  // At least four rather than exactly four, because an idle turn may add a status request. It is
  // an ASSERT since the lines below index the log.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], (json{{"action", "locations"}}));
  EXPECT_EQ(log[1]["operation"], "capabilities");
  EXPECT_EQ(log[1]["remote"], true);
  EXPECT_EQ(log[2]["operation"], "list");
  EXPECT_EQ(log[2]["remote"], false);
  EXPECT_EQ(log[2]["path"], "");
  EXPECT_EQ(log[3]["operation"], "list");
  EXPECT_EQ(log[3]["remote"], true);
  EXPECT_EQ(log[3]["path"], "/remote");  // the capabilities reply's home

  const auto s = rig.snap();
  EXPECT_EQ(s.status, kStatusReady);
  EXPECT_TRUE(s.supports_pause);
  EXPECT_EQ(s.panes[0].user, "local-user");
  EXPECT_EQ(s.panes[1].user, "remote-user");
  EXPECT_EQ(s.panes[0].path, "/local");  // the service's own text for its default folder
  EXPECT_EQ(names_of(s.panes[0]), (std::vector<std::string>{"A", "b.txt"}));
  // Three roots were set but two folders are expected: "/remote" is left out. The field is filled
  // in by the snapshot, not by the engine thread.
  EXPECT_EQ(s.panes[1].root_folders, (std::vector<std::string>{"/", "/Volumes/Data"}));
  // The one entry comes from the first listing itself, as start-up does no navigation step.
  EXPECT_EQ(s.panes[1].history, (std::vector<std::string>{"/remote"}));
  EXPECT_TRUE(s.panes[0].native_paths);
  EXPECT_GT(s.panes[0].generation, 0u);
}

TEST(TransferEngine, AListingWithAPathForANameFailsAndIsNeverUsed) {
  TransferRig rig;
  rig.fake.add_folder(1, "/remote/evil");
  rig.fake.add_file(1, "/remote/ok.txt", 1);
  rig.fake.set_script([](const json& r) -> std::optional<FakeFileService::Reply> {
    // Only the listing of this one folder is replaced; its parent's still comes from the fake, so
    // there is a good listing to fall back on.
    if (r.value("operation", "") == "list" && r.value("path", "") == "/remote/evil") {
      return FakeFileService::json_reply(
          {{"entries", {{{"name", "../x"}, {"size", 1}, {"directory", true}}}}, {"more", false}});
    }
    return std::nullopt;
  });
  rig.start();
  rig.act_and_list(1, {{"action", "browse"}, {"side", 1}, {"path", "/remote/evil"}});
  auto s = rig.snap();
  EXPECT_EQ(s.status, "Invalid entry name in listing");
  EXPECT_EQ(s.panes[1].error, "Invalid entry name in listing");
  // The bad reply throws before load_pane_listing takes its second lock, so path and entries are
  // still those of the last good load.
  EXPECT_EQ(s.panes[1].path, "/remote");
  EXPECT_EQ(names_of(s.panes[1]), (std::vector<std::string>{"evil", "ok.txt"}));  // the previous listing stays

  rig.select(1, {"ok.txt"});
  rig.act({{"action", "open"}, {"side", 1}});  // a file: nothing happens
  rig.act({{"action", "copy"}, {"side", 1}});
  // Waits until the job has ended, so the log searched below includes the requests made while it
  // ran.
  ASSERT_TRUE(rig.wait([](const TransferState& st) { return !st.jobs.empty() && !is_active_job_state(st.jobs[0].state); }))
      << rig.snap().status;
  for (const auto& request : rig.fake.requests()) {
    EXPECT_EQ(request.dump().find("../x"), std::string::npos) << request.dump();
  }
}

TEST(TransferEngine, HistoryBackForwardAndUpSelectingTheFolderLeft) {
  TransferRig rig;
  rig.fake.add_folder(1, "/remote/a/b");
  rig.fake.add_folder(1, "/remote/c");
  rig.start();
  // Both helpers wait for the pane to be listed, so each step starts from the state the previous
  // one left.
  const auto browse = [&](const char* path) { rig.act_and_list(1, {{"action", "browse"}, {"side", 1}, {"path", path}}); };
  const auto step = [&](const char* name) { rig.act_and_list(1, {{"action", name}, {"side", 1}}); };
  const auto pane = [&] { return rig.snap().panes[1]; };

  browse("/remote/a");
  browse("/remote/a/b");
  EXPECT_EQ(pane().history, (std::vector<std::string>{"/remote", "/remote/a", "/remote/a/b"}));
  EXPECT_EQ(pane().history_index, 2u);
  // Going back moves only the index, 2 to 1 to 0. All three entries stay, which is what lets
  // "forward" work below.
  step("back");
  step("back");
  EXPECT_EQ(pane().path, "/remote");
  EXPECT_EQ(pane().history_index, 0u);
  step("back");  // at the start: reloads
  EXPECT_EQ(pane().path, "/remote");
  step("forward");
  EXPECT_EQ(pane().path, "/remote/a");
  step("back");
  // At index 0 of three entries the history is cut to [/remote] and /remote/c is added, so the
  // index is 1 and there is nothing ahead.
  browse("/remote/c");  // drops the forward entries
  EXPECT_EQ(pane().history, (std::vector<std::string>{"/remote", "/remote/c"}));
  step("forward");  // at the end: reloads
  EXPECT_EQ(pane().path, "/remote/c");
  EXPECT_EQ(pane().history_index, 1u);

  step("up");
  EXPECT_EQ(pane().path, "/remote");
  EXPECT_EQ(pane().selection, (std::vector<std::string>{"c"}));
  // Going up from /remote reveals the folder just left, so "remote" is selected in "/".
  step("up");
  EXPECT_EQ(pane().selection, (std::vector<std::string>{"remote"}));
  step("up");  // "/" is its own parent: reloaded, the selection kept
  EXPECT_EQ(pane().path, "/");
  EXPECT_EQ(pane().selection, (std::vector<std::string>{"remote"}));
  // Opens the selected entry: "/" joined with "remote" gives /remote.
  step("open");
  EXPECT_EQ(pane().path, "/remote");
}

TEST(TransferEngine, PagesListingsAndRevealsPastThem) {
  TransferRig rig;
  // With 25 files the pages hold 10, 10 and 5, so the counts below go 10, 20, 25.
  rig.fake.set_page_size(10);
  rig.fake.add_many_files(1, "/remote/big", "f", 25);
  rig.start();
  rig.act_and_list(1, {{"action", "browse"}, {"side", 1}, {"path", "/remote/big"}});
  EXPECT_EQ(rig.snap().panes[1].entries->size(), 10u);
  EXPECT_TRUE(rig.snap().panes[1].more);
  // Sent without waiting for a listing, because none follows when the path differs from the
  // pane's.
  rig.act({{"action", "more"}, {"side", 1}, {"path", "/remote/elsewhere"}});  // a folder since left: nothing
  rig.act_and_list(1, {{"action", "more"}, {"side", 1}, {"path", "/remote/big"}});
  EXPECT_EQ(rig.snap().panes[1].entries->size(), 20u);

  rig.fake.clear_log();
  // A reveal starts again from offset 0 although 20 entries are already held. "nothere" is never
  // found, so paging goes on until the service has no more: offsets 0, 10 and 20 make the three
  // requests counted below.
  rig.act_and_list(1, {{"action", "reveal"}, {"side", 1}, {"path", "/remote/big"}, {"names", {"f23", "nothere"}}});
  auto pane = rig.snap().panes[1];
  EXPECT_EQ(pane.entries->size(), 25u);  // paged to the end looking for both names
  EXPECT_EQ(pane.selection, (std::vector<std::string>{"f23"}));
  EXPECT_EQ(rig.fake.count("operation", "list"), 3u);

  // Offset 0 is answered normally and has more to come, but later pages are empty and still claim
  // more. The engine must give up instead of asking for offset 10 again and again.
  rig.fake.set_script([](const json& r) -> std::optional<FakeFileService::Reply> {
    if (r.value("operation", "") == "list" && r.value("offset", 0) > 0) {
      return FakeFileService::json_reply({{"entries", json::array()}, {"more", true}});
    }
    return std::nullopt;
  });
  rig.act_and_list(1, {{"action", "reveal"}, {"side", 1}, {"path", "/remote/big"}, {"names", {"f23"}}});
  EXPECT_EQ(rig.snap().status, "Folder listing did not advance");
  EXPECT_EQ(rig.snap().panes[1].error, "Folder listing did not advance");
}

TEST(TransferEngine, SortsAndIgnoresStaleSelections) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/b", 1);
  rig.fake.add_file(0, "/local/a", 2);
  rig.start();
  rig.act_and_list(0, {{"action", "sort"}, {"side", 0}, {"key", "name"}, {"toggle", true}});
  EXPECT_FALSE(rig.snap().panes[0].descending);  // a new key sorts ascending
  // The same key again, so toggle now flips the order.
  rig.act_and_list(0, {{"action", "sort"}, {"side", 0}, {"key", "name"}, {"toggle", true}});
  EXPECT_TRUE(rig.snap().panes[0].descending);
  EXPECT_EQ(names_of(rig.snap().panes[0]), (std::vector<std::string>{"b", "a"}));

  const auto g = rig.generation(0);
  // One less than the current generation stands for a click on a listing that has been replaced.
  rig.act({{"action", "select"}, {"generation", g - 1}, {"indices", {0}}});
  EXPECT_TRUE(rig.snap().panes[0].selection.empty());
  // The order is now b, a, so index 1 is "a".
  rig.act({{"action", "select"}, {"generation", g}, {"indices", {1}}});
  EXPECT_EQ(rig.snap().panes[0].selection, (std::vector<std::string>{"a"}));
  // With no generation the indices are applied to the current listing.
  rig.act({{"action", "select"}, {"indices", {0, 1}}});
  EXPECT_EQ(rig.snap().panes[0].selection, (std::vector<std::string>{"b", "a"}));
}

TEST(TransferEngine, JobAndFolderActionFailures) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/x.txt", 1);
  rig.fake.add_folder(0, "/local/dir");
  rig.fake.add_file(0, "/local/dir/in.txt", 1);
  // Keeps the first copy in "Copying" long enough to test what an active job blocks.
  rig.fake.set_transfers_held(true);
  rig.start();
  const auto failure = [&](std::size_t pane, const json& action) {
    // Read before acting, as the failure may be recorded before the wait begins. record_failure
    // raises the generation, so the wait for a listing also ends on an error.
    const auto before = rig.generation(pane);
    rig.act(action);
    EXPECT_TRUE(rig.wait_listed(pane, before));
    const auto s = rig.snap();
    // record_failure puts one text in both places; comparing them shows the error landed on the
    // expected pane.
    EXPECT_EQ(s.status, s.panes[pane].error);
    return s.status;
  };
  EXPECT_EQ(failure(0, {{"action", "copy"}}), "Select items and open a destination folder");
  EXPECT_EQ(failure(1, {{"action", "paste"}, {"side", 1}}), "Copy a selection first");
  rig.select(0, {"dir"});
  rig.act({{"action", "clipboard"}});
  // The clipboard was filled from pane 0, so pasting there is refused before any destination is
  // looked at.
  EXPECT_EQ(failure(0, {{"action", "paste"}}), "Paste in the other pane");
  EXPECT_EQ(failure(0, {{"action", "retry"}, {"id", 99}}), "Select a job");
  EXPECT_EQ(failure(0, {{"action", "mkdir"}}), "Name required");
  // An empty name is still a text, so it passes the engine's "Name required" check and reaches the
  // service.
  EXPECT_EQ(failure(0, {{"action", "mkdir"}, {"name", ""}}), "Invalid filename");  // the service's answer
  // With neither an entry nor a selection, rename has nothing to work on.
  rig.select(0, {});
  EXPECT_EQ(failure(0, {{"action", "rename"}, {"name", "y"}}), "Select an item");

  // A queued or running job holds its items: the folder around one, the same item, one inside.
  rig.act({{"action", "browse"}, {"path", "/local/dir"}});
  ASSERT_TRUE(rig.wait([](const TransferState& s) { return s.panes[0].path == "/local/dir"; }));
  rig.select(0, {"in.txt"});
  rig.act({{"action", "copy"}});
  ASSERT_TRUE(rig.wait([](const TransferState& s) { return s.jobs.size() == 1 && s.jobs[0].state == "Copying"; }));
  // Going up selects "dir", the folder that holds the file being copied. That gives a selection
  // overlapping the active job without being equal to it.
  rig.act_and_list(0, {{"action", "up"}});
  EXPECT_EQ(rig.snap().panes[0].selection, (std::vector<std::string>{"dir"}));
  EXPECT_EQ(failure(0, {{"action", "copy"}}), "A selected file or folder is already queued or transferring");
  rig.fake.set_transfers_held(false);
  EXPECT_EQ(rig.finished(0).state, "Completed");
  const auto before = rig.snap().jobs.size();
  // The same selection is accepted once the job has finished, since only active jobs block it.
  rig.act({{"action", "copy"}});
  ASSERT_TRUE(rig.wait([&](const TransferState& s) { return s.jobs.size() == before + 1; }));
}

TEST(TransferEngine, TwoHundredJobsThenClear) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/x.txt", 1);
  // The local source looks empty, so each job fails quickly with no copying and the job limit is
  // reached soon.
  rig.fake.set_script([](const json& r) -> std::optional<FakeFileService::Reply> {
    if (r.value("operation", "") == "info" && r.value("remote", true) == false) {
      return FakeFileService::json_reply({{"entries", json::array()}});
    }
    return std::nullopt;
  });
  rig.start();
  rig.select(0, {"x.txt"});
  for (std::uint64_t id = 0; id < kMaxJobs; ++id) {
    rig.act({{"action", "copy"}});
    // Waiting for each job keeps the 128-place job queue from filling, so the limit of 200 listed
    // jobs is what is met.
    const auto job = rig.finished(id);
    ASSERT_EQ(job.state, "Failed");
    ASSERT_EQ(job.message, "Source no longer exists");
  }
  const auto before = rig.generation(0);
  // Job 3 exists, but the limit is checked before the id is looked up, so the limit's message
  // appears.
  rig.act({{"action", "retry"}, {"id", 3}});
  ASSERT_TRUE(rig.wait_listed(0, before));
  EXPECT_EQ(rig.snap().status, "Clear finished jobs before adding more");
  rig.act({{"action", "clear"}});
  rig.act({{"action", "retry"}, {"id", 3}});  // gone with the clear
  rig.act({{"action", "copy"}});
  // Ids 0 to 199 are used, and the refused retries took none, so the next job is 200. Clearing the
  // list does not restart the count.
  const auto job = rig.finished(kMaxJobs);
  EXPECT_EQ(rig.snap().jobs.size(), 1u);
  EXPECT_EQ(job.names, (std::vector<std::string>{"x.txt"}));
  rig.act({{"action", "retry"}, {"id", kMaxJobs}});
  rig.finished(kMaxJobs + 1);
  EXPECT_EQ(rig.snap().jobs.size(), 2u);  // the retried job stays beside its new copy
}

TEST(TransferEngine, AFullJobQueueRefusesTheJob) {
  TransferRig rig;
  // Makes 130 files: 129 for the jobs that fit and one, at index 129, for the job that is refused.
  rig.fake.add_many_files(0, "/local", "f", kJobQueueCapacity + 2);
  rig.fake.set_transfers_held(true);  // the runner stays on the first job
  rig.start();
  // One job is with the runner and 128 fill the queue, 129 in all. That is below the limit of 200,
  // so the later refusal comes from the queue.
  for (std::size_t i = 0; i < kJobQueueCapacity + 1; ++i) {
    const auto s = rig.snap();
    rig.act({{"action", "select"}, {"generation", s.panes[0].generation}, {"indices", {i}}});
    rig.act({{"action", "copy"}});
    // Waiting for running in the first round makes sure the runner has taken a job off the queue.
    // Waiting for the count in each round matters too: the engine reads the selection when it
    // handles "copy", so selecting again too early would change that job.
    ASSERT_TRUE(rig.wait([&](const TransferState& now) { return now.jobs.size() == i + 1 && now.running; })) << i;
  }
  const auto before = rig.generation(0);
  rig.act({{"action", "select"}, {"generation", before}, {"indices", {kJobQueueCapacity + 1}}});
  rig.act({{"action", "copy"}});
  ASSERT_TRUE(rig.wait_listed(0, before));
  EXPECT_EQ(rig.snap().status, "Copy queue full");
  EXPECT_EQ(rig.snap().jobs.size(), kJobQueueCapacity + 1);
}

TEST(TransferEngine, AFullActionQueueDropsTheNextAction) {
  TransferRig rig;
  rig.fake.add_folder(1, "/remote/slow");
  rig.fake.set_script([](const json& r) -> std::optional<FakeFileService::Reply> {
    if (r.value("path", "") == "/remote/slow") return FakeFileService::stall_reply();
    return std::nullopt;
  });
  rig.start();
  rig.act({{"action", "browse"}, {"side", 1}, {"path", "/remote/slow"}});
  // Once the stalled request is in the log, the engine has taken the browse off the queue. All 128
  // places are then free, and the sorts fill them exactly.
  ASSERT_TRUE(rig.wait_fake([&] {
    for (const auto& r : rig.fake.requests()) {
      if (r.value("path", "") == "/remote/slow") return true;
    }
    return false;
  }));
  for (std::size_t i = 0; i < kActionQueueCapacity; ++i) rig.act({{"action", "sort"}, {"key", "size"}});
  EXPECT_EQ(rig.snap().status, kStatusReady);
  rig.act({{"action", "sort"}, {"key", "name"}});
  EXPECT_EQ(rig.snap().status, "Action queue busy; retry");
  rig.fake.set_script({});
  rig.fake.release_stalls();
  // The queued sorts all run; the dropped one never does.
  ASSERT_TRUE(rig.wait([](const TransferState& s) { return s.panes[0].sort_key == "size" && s.panes[0].generation >= 129; }));
}

TEST(TransferEngine, PauseNeedsBothPeersAndCancelAllCancelsEveryActiveJob) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/a", 1);
  rig.fake.add_file(0, "/local/b", 1);
  rig.fake.set_supports_pause(false);
  rig.fake.set_transfers_held(true);
  rig.start();
  for (const char* name : {"a", "b"}) {
    rig.select(0, {name});
    const auto jobs = rig.snap().jobs.size();
    rig.act({{"action", "copy"}});  // reads the selection when the engine gets to it
    ASSERT_TRUE(rig.wait([&](const TransferState& s) { return s.jobs.size() == jobs + 1; }));
  }
  // The first job must be running and the second waiting, because cancel shows a different state
  // for each.
  ASSERT_TRUE(rig.wait([](const TransferState& s) { return s.jobs.size() == 2 && s.jobs[0].state == "Copying"; }))
      << rig.snap().status;
  rig.act({{"action", "pause"}, {"id", 0}});
  auto s = rig.snap();
  EXPECT_EQ(s.status, "Update both peers to enable pause/resume");
  EXPECT_EQ(s.jobs[0].state, "Copying");
  EXPECT_FALSE(s.jobs[0].paused());

  // No id, so both jobs are cancelled by one action.
  rig.act({{"action", "cancel"}});
  s = rig.snap();
  EXPECT_EQ(s.jobs[0].state, "Cancelling");  // the runner's job ends when the runner sees it
  EXPECT_EQ(s.jobs[1].state, "Cancelled");
  const auto first = rig.finished(0);
  EXPECT_EQ(first.state, "Cancelled");
  EXPECT_EQ(first.message, "Transfer cancelled");
  EXPECT_GE(rig.fake.count("cancel"), 1u);
  EXPECT_EQ(rig.fake.count("copy"), 1u);  // the queued job was dropped unrun
}

TEST(TransferEngine, ALostServiceShowsItAtTheIdleTurn) {
  TransferRig rig;
  rig.start();
  // The engine asks for the status only after an idle turn of 2 seconds, so the new text appears
  // with a delay and must be waited for.
  rig.fake.set_closed(true);
  EXPECT_TRUE(rig.wait([](const TransferState& s) { return s.status == kStatusConnectionLost; }));
}

}  // namespace
}  // namespace loomview::file_window
