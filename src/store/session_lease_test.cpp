#include "store/session_lease.h"

#include "store/library.h"
#include "tests/support/error_of.h"
#include "tests/support/store_child/store_child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace loomview::store {
namespace {

using testing::error_message_of;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// A fresh ID whose check symbol is the given character.
DeviceId id_ending_in(char check) {
  for (;;) {
    DeviceId id = generate_device_id();
    if (id.text().back() == check) return id;
  }
}

HistoryIdGenerator fixed(DeviceId id) {
  return [id] { return id; };
}

const DeviceId& peer() {
  static const DeviceId id = parse_device_id(std::string_view("123456789"));
  return id;
}

History row_of(const LocalStore& store, const std::string& history_id) {
  for (auto& row : list_history(store, std::nullopt)) {
    if (row.history_id == history_id) return row;
  }
  throw Error("row not found");
}

TEST(SessionLease, BeginWritesTheActiveRowAndHoldsItsLease) {
  TempDir dir;
  const auto store = new_local_store(dir.path());
  const std::string name(256, 'n');
  const std::string email(320, 'e');
  EXPECT_EQ(error_message_of([&] { begin_session_record(store, peer(), Direction::outgoing, name + "x", ""); }),
            kAccountNameTooLong);
  // Lengths count the text as given, before trimming.
  EXPECT_EQ(error_message_of([&] { begin_session_record(store, peer(), Direction::outgoing, "", " " + email); }),
            kAccountEmailTooLong);
  EXPECT_FALSE(fs::exists(dir / "data"));  // refused input touches nothing

  auto out = begin_session_record(store, peer(), Direction::outgoing, "  Ada Lovelace\t", " Ada@Example.COM ");
  auto in = begin_session_record(store, peer(), Direction::incoming, name, email);
  const History stored = row_of(store, out.history().history_id);
  EXPECT_EQ(stored, out.history());
  EXPECT_EQ(stored.account_name, "Ada Lovelace");
  EXPECT_EQ(stored.account_email, "ada@example.com");
  EXPECT_EQ(stored.status, Status::active);
  EXPECT_TRUE(stored.comment_pending);
  EXPECT_FALSE(row_of(store, in.history().history_id).comment_pending);
  EXPECT_FALSE(stored.disconnected_at.has_value());
  EXPECT_TRUE(parse_device_id(stored.history_id).text() == stored.history_id);

  EXPECT_EQ(out.path(), dir.path() / "data/leases" / device_id_file_name(parse_device_id(stored.history_id)));
  EXPECT_TRUE(fs::exists(out.path()));
  // Moving keeps the lock; only the last owner's drop deletes the file.
  SessionLease moved = std::move(out);
  EXPECT_EQ(FileLock::probe_existing(moved.path()), FileLock::Probe::held_elsewhere);
  const auto path = moved.path();
  moved.drop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(row_of(store, stored.history_id).status, Status::active);  // the drop never touches the row
}

TEST(SessionLease, LeaseFileNamesFollowTheCheckSymbol) {
  TempDir dir;
  const auto store = new_local_store(dir.path());
  for (const char check : {'*', '~', '$', '=', 'U'}) {
    const DeviceId id = id_ending_in(check);
    auto lease = begin_session_record(store, peer(), Direction::outgoing, "", "", fixed(id));
    std::string name = id.text();
    if (check == '*') name.back() = '_';
    EXPECT_EQ(lease.path().filename().string(), name);
    EXPECT_TRUE(fs::exists(dir.path() / "data/leases" / name));
  }
}

TEST(SessionLease, AnExistingLeaseFileFailsTheBeginWithoutARow) {
  TempDir dir;
  const auto store = new_local_store(dir.path());
  const DeviceId id = generate_device_id();
  fs::create_directories(lease_folder(store));
  write_file(lease_path(store, id), "");
  EXPECT_NE(error_message_of([&] { begin_session_record(store, peer(), Direction::outgoing, "", "", fixed(id)); }),
            "");
  EXPECT_TRUE(list_history(store, std::nullopt).empty());
}

TEST(SessionLease, RecoveryClosesRowsWhoseOwnerIsGone) {
  TempDir dir;
  const auto store = new_local_store(dir.path());
  auto live = begin_session_record(store, peer(), Direction::outgoing, "", "");
  auto dropped = begin_session_record(store, peer(), Direction::outgoing, "", "");
  auto left = begin_session_record(store, peer(), Direction::incoming, "", "");
  auto done = begin_session_record(store, peer(), Direction::outgoing, "", "");
  const std::string dropped_id = dropped.history().history_id;
  const std::string left_id = left.history().history_id;
  const std::string done_id = done.history().history_id;
  dropped.drop();  // lease gone without finalizing: the file is missing
  // A process that died leaves its file behind, unlocked.
  const auto left_path = left.path();
  left.drop();
  write_file(left_path, "");
  finalize_session_record(store, peer(), done_id, 3, Status::completed, "session_closed");
  done.drop();
  // A stored ID that is not an ID names no file of ours: it counts as a missing lease.
  {
    auto db = open_local_database(store);
    History odd = live.history();
    odd.history_id = "../x";
    insert_history_row(db, odd);
  }
  write_file(dir / "data/x", "kept");

  // The live lease is held by this process through another descriptor: still refused.
  const auto awaiting = recover_interrupted_sessions(store);
  EXPECT_EQ(row_of(store, live.history().history_id).status, Status::active);
  for (const auto& id : {dropped_id, left_id, std::string("../x")}) {
    const History row = row_of(store, id);
    EXPECT_EQ(row.status, Status::interrupted) << id;
    EXPECT_EQ(row.disconnect_reason, kRecoveredReason);
    EXPECT_FALSE(row.disconnected_at.has_value());
    EXPECT_FALSE(row.duration_seconds.has_value());
  }
  EXPECT_TRUE(fs::exists(left_path));  // looked at, never deleted
  EXPECT_EQ(testing::read_file(dir / "data/x"), "kept");

  // Awaiting a comment: ended outgoing rows with a pending comment, newest first; never the active
  // row, nor the incoming one.
  std::vector<std::string> ids;
  for (const auto& row : awaiting) ids.push_back(row.history_id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{dropped_id, done_id, "../x"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  // A late finalize of a recovered row changes nothing; a comment (even empty) clears it.
  finalize_session_record(store, peer(), dropped_id, 9, Status::completed, "session_closed");
  EXPECT_EQ(row_of(store, dropped_id).status, Status::interrupted);
  set_history_comment(store, peer(), done_id, "");
  set_history_comment(store, peer(), dropped_id, "fine");
  const auto again = recover_interrupted_sessions(store);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].history_id, "../x");
}

}  // namespace
}  // namespace loomview::store

namespace loomview::store {
namespace {

using testing::run_store_child;
using testing::StoreChild;

TEST(SessionLeaseProcesses, RecoveriesLeaveALiveSessionAloneAndCloseADeadOne) {
  TempDir dir;
  const auto store = new_local_store(dir.path());
  const std::string data = dir.path().string();
  StoreChild holder({data, "begin", "123456789"}, true);
  const auto live_id = holder.read_line();
  ASSERT_TRUE(live_id.has_value());

  // Two recoveries at once while the session's process lives: both succeed, the row stays active.
  StoreChild first({data, "recover"});
  StoreChild second({data, "recover"});
  for (auto* child : {&first, &second}) {
    const auto result = child->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "recovered\n");
  }
  EXPECT_EQ(row_of(store, *live_id).status, Status::active);

  // Killed: the lock goes with the process, the file stays; the next recovery closes the row.
  holder.kill_now();
  holder.wait();
  const auto lease = lease_path(store, parse_device_id(*live_id));
  EXPECT_TRUE(fs::exists(lease));
  const auto recovered = run_store_child({data, "recover"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.out, *live_id + "\nrecovered\n");
  const History row = row_of(store, *live_id);
  EXPECT_EQ(row.status, Status::interrupted);
  EXPECT_EQ(row.disconnect_reason, kRecoveredReason);
  EXPECT_FALSE(row.disconnected_at.has_value());
  EXPECT_FALSE(row.duration_seconds.has_value());
  EXPECT_TRUE(fs::exists(lease));

  // A holder whose input ends drops its lease without finalizing: the row is left for recovery.
  StoreChild leaving({data, "begin", "123456789"}, true);
  const auto left_id = leaving.read_line();
  ASSERT_TRUE(left_id.has_value());
  leaving.close_stdin();
  EXPECT_EQ(leaving.wait().status, 0);
  EXPECT_FALSE(fs::exists(lease_path(store, parse_device_id(*left_id))));
  EXPECT_EQ(row_of(store, *left_id).status, Status::active);
  recover_interrupted_sessions(store);
  EXPECT_EQ(row_of(store, *left_id).status, Status::interrupted);
}

}  // namespace
}  // namespace loomview::store
