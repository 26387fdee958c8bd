/*
 * Exercises the runner against a fake file service, with pane 0 as the local side and pane 1 as
 * the remote one. A test fills the fake's folders, starts the rig, acts as the window would, and
 * waits for the shared state to show a job, a question or an end. It then compares the final job,
 * the logged requests and the fake's folders. Where a test needs a particular reply, a script
 * answers in place of the fake and returns nothing for requests it leaves alone.
 */
#include "file_window/transfer_runner.h"
#include "file_window/transfer_test_rig.h"

#include <gtest/gtest.h>

#include <atomic>

namespace loomview::file_window {
namespace {

using nlohmann::json;
using testing::FakeFileService;

constexpr const char* kProbeRefused = "Destination probe refused";

// Starts a copy of the named items of a pane into the other pane's folder; returns the job id.
std::uint64_t copy(TransferRig& rig, std::size_t pane, const std::vector<std::string>& names) {
  rig.select(pane, names);
  // Counted before the action, so the new job is known by the list having grown by exactly one,
  // and its id can be read from the end.
  const auto before = rig.snap().jobs.size();
  rig.act({{"action", "copy"}, {"side", pane}});
  std::uint64_t id = 0;
  EXPECT_TRUE(rig.wait([&](const TransferState& s) {
    if (s.jobs.size() != before + 1) return false;
    id = s.jobs.back().id;
    return true;
  })) << rig.snap().status;
  return id;
}

// Waits for a conflict question and returns it.
PendingConflict conflict(TransferRig& rig) {
  PendingConflict out;
  // Copies the question inside the predicate, since a later snapshot might show another one or
  // none.
  EXPECT_TRUE(rig.wait([&](const TransferState& s) {
    if (!s.conflict) return false;
    out = *s.conflict;
    return true;
  }));
  return out;
}

void answer(TransferRig& rig, const char* choice, bool all = false) {
  rig.act({{"action", "conflict"}, {"choice", choice}, {"all", all}});
}

std::vector<json> copies(const TransferRig& rig) {
  std::vector<json> out;
  for (const auto& r : rig.fake.requests()) {
    if (r.value("action", "") == "copy") out.push_back(r);
  }
  return out;
}

TEST(TransferRunner, CopiesFoldersBothWaysAndRevealsWhatItMade) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/docs/a.txt", 10);
  rig.fake.add_file(0, "/local/docs/sub/Ünïcødé 😀.txt", 0);
  rig.fake.add_folder(0, "/local/empty");
  rig.fake.add_file(1, "/remote/back.bin", 7);
  rig.start();

  const auto up = rig.finished(copy(rig, 0, {"docs", "empty"}));
  EXPECT_EQ(up.state, "Completed");
  EXPECT_EQ(up.message, "Copy finished; 0 items skipped");
  EXPECT_EQ(up.bytes_total, 10u);
  EXPECT_EQ(up.created_names, (std::vector<std::string>{"docs", "empty"}));
  EXPECT_TRUE(rig.fake.find(1, "/remote/docs/sub/Ünïcødé 😀.txt"));
  EXPECT_TRUE(rig.fake.find(1, "/remote/empty"));
  const auto sent = copies(rig);
  // One request for each file; the folders docs, sub and empty are made by mkdir instead.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"action", "copy"}, {"remote", false}, {"path", "/local/docs"}, {"directory", "/remote/docs"},
                           {"name", "a.txt"}, {"target", "a.txt"}, {"replace", false}}));
  // The remote pane shows the destination: it is listed again with the new items selected.
  ASSERT_TRUE(rig.wait([](const TransferState& s) { return s.panes[1].selection.size() == 2; }));
  EXPECT_EQ(rig.snap().panes[1].selection, (std::vector<std::string>{"docs", "empty"}));

  rig.fake.clear_log();
  EXPECT_EQ(rig.finished(copy(rig, 1, {"back.bin"})).state, "Completed");
  EXPECT_EQ(copies(rig).at(0), (json{{"action", "copy"}, {"remote", true}, {"path", "/local"}, {"directory", "/remote"},
                                    {"name", "back.bin"}, {"target", "back.bin"}, {"replace", false}}));
  EXPECT_TRUE(rig.fake.find(0, "/local/back.bin"));
}

// Planning passes when the first destination probe is reached; the probe is refused to end the job.
void refuse_destination_probes(TransferRig& rig) {
  // The local info and list requests that planning needs get the fake's own answers.
  rig.fake.set_script([](const json& r) -> std::optional<FakeFileService::Reply> {
    if (r.value("operation", "") == "info" && r.value("remote", false)) return FakeFileService::error_reply(kProbeRefused);
    return std::nullopt;
  });
}

TEST(TransferRunner, LimitsAtTheirEdge) {
  TransferRig rig;
  // The size check refuses values above the limit, so exactly 1 TiB goes through and one byte more
  // does not.
  rig.fake.add_file(0, "/local/tib", kMaxFileBytes);
  rig.fake.add_file(0, "/local/tib+1", kMaxFileBytes + 1);
  // 100,000 entries in all with the folder itself, then one more.
  rig.fake.add_many_files(0, "/local/many", "f", kMaxPlannedEntries - 1);
  rig.fake.add_many_files(0, "/local/toomany", "f", kMaxPlannedEntries);
  std::string deep = "/local/deep";
  // The top folder is at depth 0, so 128 levels below it end at depth 128, the last one allowed;
  // deeper gets one more and ends at 129.
  for (std::uint64_t i = 0; i < kMaxPlanDepth; ++i) deep += "/d";
  rig.fake.add_folder(0, deep);
  rig.fake.add_folder(0, "/local/deeper" + deep.substr(std::string("/local/deep").size()) + "/d");
  rig.start();

  const auto file = rig.finished(copy(rig, 0, {"tib"}));
  EXPECT_EQ(file.state, "Completed");
  EXPECT_EQ(file.bytes_total, kMaxFileBytes);
  EXPECT_EQ(rig.finished(copy(rig, 0, {"tib+1"})).message, "File exceeds 1 TiB limit");

  // Set after the file cases, as tib has to complete. From here a job that passes planning stops
  // at its first probe, so 100,000 files need not be copied to prove the limit.
  refuse_destination_probes(rig);
  for (const char* name : {"many", "deep"}) {
    const auto job = rig.finished(copy(rig, 0, {name}));
    EXPECT_EQ(job.message, kProbeRefused) << name;
    EXPECT_EQ(job.state, "Failed");
  }
  for (const char* name : {"toomany", "deeper"}) {
    EXPECT_EQ(rig.finished(copy(rig, 0, {name})).message, "Folder copy exceeds safety limit") << name;
  }
}

TEST(TransferRunner, KeepFindsUnusedNames) {
  TransferRig rig;
  for (const char* name : {"report.pdf", "archive.tar.gz", "photos/x.jpg"}) {
    rig.fake.add_file(0, std::string("/local/") + name, 1);
    rig.fake.add_file(1, std::string("/remote/") + name, 1);
  }
  // Takes the first number, so report.pdf has to move on to 2.
  rig.fake.add_file(1, "/remote/report (1).pdf", 1);
  rig.start();
  const auto id = copy(rig, 0, {"report.pdf", "photos", "archive.tar.gz"});
  const struct {
    const char* name;
    bool directory;
  } asked[] = {{"photos", true}, {"archive.tar.gz", false}, {"report.pdf", false}};  // display order
  for (const auto& a : asked) {
    const auto question = conflict(rig);
    EXPECT_EQ(question.name, a.name);
    EXPECT_EQ(question.folder, "/remote");
    EXPECT_EQ(question.directory, a.directory);
    EXPECT_TRUE(question.same_type);
    answer(rig, "keep");
    // The old question may still be shown just after the answer. Waiting until it is gone or has
    // another serial keeps conflict() from returning it twice.
    ASSERT_TRUE(rig.wait([&](const TransferState& s) { return !s.conflict || s.conflict->serial != question.serial; }));
  }
  const auto job = rig.finished(id);
  EXPECT_EQ(job.state, "Completed");
  // The number goes before the last extension, so archive.tar.gz keeps tar in its stem, and
  // photos, a folder, gets it at the end.
  EXPECT_EQ(job.created_names, (std::vector<std::string>{"photos (1)", "archive.tar (1).gz", "report (2).pdf"}));
  // The new folder is empty, so x.jpg raises no fourth question although photos on the remote side
  // has one too.
  EXPECT_TRUE(rig.fake.find(1, "/remote/photos (1)/x.jpg"));
  EXPECT_TRUE(rig.fake.find(1, "/remote/report (2).pdf"));
  EXPECT_TRUE(rig.fake.find(1, "/remote/archive.tar (1).gz"));
}

TEST(TransferRunner, SkipForAllCountsEveryClashWithoutAsking) {
  TransferRig rig;
  for (const char* name : {"a", "b", "c"}) {
    rig.fake.add_file(0, std::string("/local/") + name, 1);
    rig.fake.add_file(1, std::string("/remote/") + name, 1);
  }
  rig.start();
  const auto id = copy(rig, 0, {"a", "b", "c"});
  // One question for three clashes: the other two use the remembered choice. A second question
  // would go unanswered and the job would not finish.
  conflict(rig);
  answer(rig, "skip", true);
  const auto job = rig.finished(id);
  EXPECT_EQ(job.state, "Completed");
  EXPECT_EQ(job.message, "Copy finished; 3 items skipped");
  EXPECT_TRUE(copies(rig).empty());
}

TEST(TransferRunner, ARememberedReplaceAsksAgainAcrossKindsAndAnExplicitOneFails) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/a.txt", 4);
  rig.fake.add_file(0, "/local/b", 1);
  rig.fake.add_file(1, "/remote/a.txt", 1);
  rig.fake.add_file(1, "/remote/b/in.txt", 1);  // a folder where a file comes
  rig.start();
  const auto id = copy(rig, 0, {"a.txt", "b"});
  EXPECT_EQ(conflict(rig).name, "a.txt");
  answer(rig, "replace", true);
  const auto b = conflict(rig);  // the remembered replace is not used across kinds
  EXPECT_EQ(b.name, "b");
  EXPECT_FALSE(b.directory);
  EXPECT_FALSE(b.same_type);
  // The same choice, now given for this very clash: it reaches run_transfer, which refuses to put
  // a file over a folder and fails the job.
  answer(rig, "replace");
  const auto job = rig.finished(id);
  EXPECT_EQ(job.state, "Failed");
  EXPECT_EQ(job.message, "Cannot replace a different entry type");
  ASSERT_EQ(copies(rig).size(), 1u);
  EXPECT_EQ(copies(rig)[0].value("replace", false), true);
  EXPECT_TRUE(rig.fake.find(1, "/remote/b/in.txt"));
}

TEST(TransferRunner, PausesAndResumesOncePerChange) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/big", 1000);
  rig.fake.set_transfers_held(true);
  rig.start();
  const auto id = copy(rig, 0, {"big"});
  ASSERT_TRUE(rig.wait([&](const TransferState& s) { return rig.job(s, id)->state == "Copying"; }));
  rig.act({{"action", "pause"}, {"id", id}});
  EXPECT_EQ(rig.snap().jobs[0].state, "Paused");
  const auto polls = rig.fake.count("status");
  // A poll may be under way when the pause arrives. The next round sends the pause ahead of its
  // status request, so three more polls leave rounds in which a repeated pause would show.
  ASSERT_TRUE(rig.wait_fake([&] { return rig.fake.count("status") >= polls + 3; }));
  EXPECT_EQ(rig.fake.count("pause"), 1u);
  EXPECT_EQ(rig.snap().jobs[0].state, "Paused");

  rig.act({{"action", "resume"}, {"id", id}});
  ASSERT_TRUE(rig.wait([&](const TransferState& s) { return rig.job(s, id)->state == "Copying"; }));
  const auto later = rig.fake.count("status");
  ASSERT_TRUE(rig.wait_fake([&] { return rig.fake.count("status") >= later + 3; }));
  EXPECT_EQ(rig.fake.count("resume"), 1u);
  EXPECT_EQ(rig.fake.count("pause"), 1u);
  rig.fake.set_transfers_held(false);
  EXPECT_EQ(rig.finished(id).state, "Completed");
}

TEST(TransferRunner, CancellingDuringAConflictEndsCancelled) {
  TransferRig rig;
  rig.fake.add_file(0, "/local/x", 1);
  rig.fake.add_file(1, "/remote/x", 1);
  rig.start();
  const auto id = copy(rig, 0, {"x"});
  conflict(rig);
  // The runner is waiting in ask() and sees the cancel on its next round; the question goes from
  // the state at once, ahead of the runner.
  rig.act({{"action", "cancel"}, {"id", id}});
  auto s = rig.snap();
  EXPECT_EQ(s.jobs[0].state, "Cancelling");
  EXPECT_FALSE(s.conflict);
  const auto job = rig.finished(id);
  EXPECT_EQ(job.state, "Cancelled");
  EXPECT_EQ(job.message, "Transfer cancelled");
  // settle_service sends a cancel after the failure even though no copy was started; more than one
  // is accepted.
  EXPECT_GE(rig.fake.count("cancel"), 1u);
}

// An answer left in the channel by a cancelled job must not answer the next job's question.
TEST(TransferRunner, AnAnswerToAnEarlierQuestionIsNotTaken) {
  TransferRig rig;
  for (const char* name : {"x", "y"}) {
    rig.fake.add_file(0, std::string("/local/") + name, 1);
    rig.fake.add_file(1, std::string("/remote/") + name, 1);
  }
  rig.start();
  const auto first = copy(rig, 0, {"x"});
  conflict(rig);
  rig.act({{"action", "pause"}, {"id", first}});
  // 300 ms outlasts the 100 ms receive in ask(), which could otherwise still take the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the runner settles into its pause wait
  // The paused runner does not read the channel, so this answer stays there when the cancel ends
  // the job.
  answer(rig, "replace");
  rig.act({{"action", "cancel"}, {"id", first}});
  EXPECT_EQ(rig.finished(first).state, "Cancelled");

  const auto second = copy(rig, 0, {"y"});
  // This question has a higher serial, so the replace left over is read and dropped before skip is
  // taken.
  const auto question = conflict(rig);
  EXPECT_EQ(question.name, "y");
  answer(rig, "skip");
  const auto job = rig.finished(second);
  EXPECT_EQ(job.message, "Copy finished; 1 items skipped");
  EXPECT_TRUE(copies(rig).empty());
}

// Scripted copy and status replies: what the runner makes of each.
TEST(TransferRunner, JudgesTheServiceOutcome) {
  // With copy revision 5, statuses at 5 are passed over and the one at 6 decides. A closed session
  // fails the job even while busy, and a copy reply without a revision fails it before polling. A
  // null message is not compared.
  const struct {
    json copy_reply;
    std::vector<json> statuses;  // the last repeats
    const char* state;
    const char* message;
  } cases[] = {
      // A finished status of an earlier revision is not this copy's outcome: polling goes on.
      {{{"revision", 5}},
       {{{"busy", false}, {"revision", 5}, {"outcome", "failed"}, {"status", "old"}},
        {{"busy", false}, {"revision", 5}, {"outcome", "failed"}, {"status", "old"}},
        {{"busy", false}, {"revision", 6}, {"outcome", "complete"}, {"bytes", 1}}},
       "Completed", "Copy finished; 0 items skipped"},
      {{{"revision", 0}}, {{{"busy", false}, {"revision", 1}, {"outcome", "completed"}}}, "Completed", nullptr},
      {{{"revision", 0}}, {{{"busy", false}, {"revision", 1}, {"outcome", "failed"}, {"status", "Disk full"}}}, "Failed",
       "Disk full"},
      {{{"revision", 0}}, {{{"busy", false}, {"revision", 1}, {"outcome", "cancelled"}}}, "Failed",
       "Transfer failed; retry"},
      {{{"revision", 0}}, {{{"busy", true}, {"closed", true}}}, "Failed", "Connection lost"},
      {{{"ok", true}}, {{{"busy", false}}}, "Failed", "Transfer not started"},
  };
  for (const auto& c : cases) {
    TransferRig rig;
    rig.fake.add_file(0, "/local/f", 1);
    auto polls = std::make_shared<std::atomic<std::size_t>>(0);
    rig.fake.set_script([&c, polls](const json& r) -> std::optional<FakeFileService::Reply> {
      const std::string action = r.value("action", "");
      if (action == "copy") return FakeFileService::json_reply(c.copy_reply);
      if (action == "status") {
        const std::size_t n = (*polls)++;
        // With three statuses the polls get 0, 1, 2, 2 and so on, so the runner can poll more
        // often than the table is long.
        return FakeFileService::json_reply(c.statuses[std::min(n, c.statuses.size() - 1)]);
      }
      // Info requests still reach the fake, so planning and the clash check run as usual.
      return std::nullopt;
    });
    rig.start();
    const auto job = rig.finished(copy(rig, 0, {"f"}));
    EXPECT_EQ(job.state, c.state) << c.copy_reply.dump();
    if (c.message != nullptr) EXPECT_EQ(job.message, c.message) << c.copy_reply.dump();
    rig.fake.set_script({});
  }
}

}  // namespace
}  // namespace loomview::file_window
