/*
 * Exercises the device and history functions against a real database in a temporary directory.
 * Most tests write through the public functions or the fixture's helpers, then read back through
 * the listings, so the row mappers are covered along the way. Raw SQL sets up what those functions
 * would not write, such as old timestamps and damaged values. The last test starts child processes
 * to have several writers compete for one device ID.
 */
#include "store/library.h"

#include "tests/support/error_of.h"
#include "tests/support/store_child/store_child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace loomview::store {
namespace {

using testing::error_message_of;
using testing::StoreChild;
using testing::TempDir;

namespace fs = std::filesystem;

const DeviceId kRemote = parse_device_id("123456789");
const DeviceId kOther = parse_device_id("987654321");
const DeviceId kLong = parse_device_id(std::string(26, '0') + "0");

class Library : public ::testing::Test {
 protected:
  // Must stay above store, which is built from its path: members are constructed in this order and
  // destroyed in reverse. Each test gets a fresh fixture, so no rows pass from one to the next.
  TempDir dir;
  LocalStore store = new_local_store(dir.path());

  // A finished row ends 10 seconds after it starts, and an active one has neither end nor
  // duration. The comment carries the start time, so a summary shows where it came from, and the
  // pending mark is set so that clearing it can be seen.
  History row(const DeviceId& device, std::string id, std::int64_t connected, Status status = Status::completed) {
    return History{
        .comment_pending = true,
        .history_id = std::move(id),
        .device_id = device,
        .connected_at = *Timestamp::from_unix(connected),
        .disconnected_at = status == Status::active ? std::nullopt : Timestamp::from_unix(connected + 10),
        .duration_seconds = status == Status::active ? std::nullopt : std::optional<std::uint64_t>(10),
        .comment = "comment " + std::to_string(connected),
        .status = status,
    };
  }
  void insert(const History& h) {
    auto db = open_local_database(store);
    insert_history_row(db, h);
  }
  void exec(const char* sql) {
    auto db = open_local_database(store);
    db.exec(sql);
  }
  // Keeps the order of the listing, so one comparison checks both which devices match and how they
  // are sorted.
  std::vector<std::string> ids(std::string_view search = "") {
    std::vector<std::string> out;
    for (const auto& d : list_saved_devices(store, search)) out.push_back(d.device_id.text());
    return out;
  }
};

TEST_F(Library, RefusedInputTouchesNoFile) {
  struct Case {
    std::string name;
    std::string notes;
    std::string_view error;
  };
  const Case cases[] = {
      {std::string(257, 'n'), "", kNameRequired},
      {" " + std::string(255, 'n') + " ", "", kNameRequired},  // too long before trimming
      {" \t\xe3\x80\x80", "", kNameRequired},
      {"", "", kNameRequired},
      {"Office", std::string(16'385, 'x'), kNotesTooLong},
      {std::string(300, 'n'), std::string(16'385, 'x'), kNameRequired},  // the first check wins
  };
  for (const auto& c : cases) EXPECT_EQ(error_message_of([&] { save_device(store, kRemote, c.name, c.notes, false); }), c.error);
  EXPECT_EQ(error_message_of([&] { set_history_comment(store, kRemote, "h", std::string(16'385, 'c')); }), kCommentTooLong);
  EXPECT_EQ(error_message_of([&] { finalize_session_record(store, kRemote, "h", 1, Status::active, ""); }), kFinalizeActive);
  EXPECT_EQ(error_message_of([&] { finalize_session_record(store, kRemote, "h", 1, Status::failed, std::string(4097, 'r')); }),
            kReasonTooLong);
  // The calls above must throw before they open the database. This relies on the store keeping its
  // files under data and has to follow if that path changes.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(Library, AddEditRemove) {
  EXPECT_TRUE(list_saved_devices(store, "").empty());
  save_device(store, kRemote, "  Office PC \n", "  notes  ", false);
  // Name and notes are exactly at their limits, 256 and 16,384 bytes, and both are accepted.
  save_device(store, kOther, std::string(256, 'n'), std::string(16'384, 'x'), false);
  EXPECT_EQ(error_message_of([&] { save_device(store, kRemote, "Again", "", false); }), kDeviceExists);
  // Neither device has a session, so the ID alone decides the order and 123456789 comes first.
  auto devices = list_saved_devices(store, "");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].display_name, "Office PC");
  EXPECT_EQ(devices[0].notes, "notes");
  EXPECT_EQ(devices[0].created_at, devices[0].updated_at);
  EXPECT_EQ(devices[1].display_name.size(), 256u);

  // Stored times are whole seconds, so an edit right after the insert could get the same value.
  // Moving both back to 1 shows that the edit renews updated_at and keeps created_at.
  exec("UPDATE devices SET created_at=1,updated_at=1");
  save_device(store, kRemote, "Renamed", "", true);
  devices = list_saved_devices(store, "");
  EXPECT_EQ(devices[0].display_name, "Renamed");
  EXPECT_EQ(devices[0].created_at.unix_seconds(), 1);
  EXPECT_GT(devices[0].updated_at.unix_seconds(), 1);

  remove_device(store, kRemote);
  remove_device(store, kRemote);  // removing what is not saved succeeds
  // An edit doesn't bring a removed device back; the ID has to be added again.
  EXPECT_EQ(error_message_of([&] { save_device(store, kRemote, "Back", "", true); }), kDeviceGone);
  EXPECT_EQ(ids(), std::vector<std::string>{"987654321"});
}

TEST_F(Library, SummaryOfTheNewestSessionAndTheOrder) {
  for (const auto& id : {kRemote, kOther, kLong}) save_device(store, id, "Device " + format_device_id(id), "", false);
  const DeviceId fourth = parse_device_id("555555555");
  save_device(store, fourth, "No history", "", false);
  insert(row(kRemote, "A", 100));
  // C goes in before B, so picking the last inserted row would give the wrong session.
  insert(row(kRemote, "C", 300, Status::active));
  insert(row(kRemote, "B", 300));  // same time as C: the greater ID is the newer
  insert(row(kOther, "D", 300));
  insert(row(kLong, "E", 200));

  auto devices = list_saved_devices(store, "");
  ASSERT_EQ(devices.size(), 4u);
  // Equal last times by ID, then the older one, then the device without history.
  EXPECT_EQ(ids(), (std::vector<std::string>{"123456789", "987654321", kLong.text(), "555555555"}));
  const SavedDevice& r = devices[0];
  EXPECT_EQ(r.last_connected_at, Timestamp::from_unix(300));
  EXPECT_EQ(r.last_disconnected_at, std::nullopt);  // the newest row (C) is still running
  EXPECT_EQ(r.last_session_duration_seconds, std::nullopt);
  // B and C both carry this comment, so it can't tell them apart. The missing end time above does:
  // B would have shown 310 and a duration of 10.
  EXPECT_EQ(r.latest_comment, "comment 300");
  // Counts A, B and C, the running session included.
  EXPECT_EQ(r.total_connection_count, 3u);
  const SavedDevice& none = devices[3];
  EXPECT_FALSE(none.last_connected_at || none.last_disconnected_at || none.last_session_duration_seconds);
  EXPECT_EQ(none.latest_comment, "");
  EXPECT_EQ(none.total_connection_count, 0u);

  // History outlives its device and comes back with it.
  remove_device(store, kOther);
  // All five rows, A to E, are still there, D of the removed device among them. Once the device is
  // saved again, D supplies its count of 1 and its duration of 10.
  EXPECT_EQ(list_all_history(store).size(), 5u);
  save_device(store, kOther, "Back", "", false);
  EXPECT_EQ(list_saved_devices(store, "back").at(0).total_connection_count, 1u);
  EXPECT_EQ(list_saved_devices(store, "back").at(0).last_session_duration_seconds, 10u);
}

TEST_F(Library, SearchByNameInAnyCaseAndByIdInAnyForm) {
  save_device(store, kRemote, "école du Nord", "", false);
  save_device(store, kOther, "Home server", "", false);
  save_device(store, kLong, "Lab", "", false);
  struct Case {
    std::string search;
    std::vector<std::string> found;
  };
  // No device has a session, so each expected list is in ID order. "o" finds two devices by name,
  // in "école du Nord" and "Home server". "---" finds none: no name contains it, and no ID text is
  // left once the dashes are dropped.
  const Case cases[] = {
      {"", {kLong.text(), "123456789", "987654321"}},
      {" \t ", {kLong.text(), "123456789", "987654321"}},
      {"HOME", {"987654321"}},
      {"ÉCOLE", {"123456789"}},
      {"  nord ", {"123456789"}},
      {"123-456-789", {"123456789"}},
      {"123 456 789", {"123456789"}},
      {"456-7", {"123456789"}},
      {"00000-00", {kLong.text()}},
      {"o", {"123456789", "987654321"}},
      {"nothing like it", {}},
      {"---", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.search), c.found) << c.search;
}

TEST_F(Library, HistoryOrderCommentsAndFinalising) {
  insert(row(kRemote, "A", 100));
  insert(row(kRemote, "C", 200));
  insert(row(kRemote, "B", 200, Status::active));
  insert(row(kOther, "D", 150));
  std::vector<std::string> order;
  for (const auto& h : list_history(store, kRemote)) order.push_back(h.history_id);
  // B and C start at the same time, so the greater ID comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(list_all_history(store).size(), 4u);
  // Over both devices the order is C and B at 200, D at 150, A at 100, which puts D at index 2.
  EXPECT_EQ(list_all_history(store)[2].history_id, "D");
  {
    auto db = open_local_database(store);
    const auto active = query_history(db, kRemote, true);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].history_id, "B");
    // Without a device the status is the first parameter of the query, a separate branch from the
    // call above.
    EXPECT_EQ(query_history(db, std::nullopt, true).size(), 1u);
  }

  // A is the oldest session of kRemote, hence index 2 below. The four outer blanks are not stored,
  // which leaves 16,380 bytes.
  set_history_comment(store, kRemote, "A", "  " + std::string(16'380, 'c') + "  ");
  EXPECT_EQ(list_history(store, kRemote)[2].comment.size(), 16'380u);
  EXPECT_FALSE(list_history(store, kRemote)[2].comment_pending);
  set_history_comment(store, kRemote, "A", "   ");
  EXPECT_EQ(list_history(store, kRemote)[2].comment, "");
  // Row A exists but belongs to kRemote. The ID and the device must both match.
  EXPECT_EQ(error_message_of([&] { set_history_comment(store, kOther, "A", "x"); }), kHistoryNotFound);

  // Taken before the call as a lower bound. The end time may fall in the same second, so the check
  // below allows equality.
  const auto before = now_utc().unix_seconds();
  finalize_session_record(store, kRemote, "B", 42, Status::completed, "session_closed");
  // B stays at index 1, since closing a session changes neither its start time nor its ID, the two
  // sort keys.
  History b = list_history(store, kRemote)[1];
  EXPECT_EQ(b.status, Status::completed);
  EXPECT_EQ(b.duration_seconds, 42u);
  ASSERT_TRUE(b.disconnected_at);
  EXPECT_GE(b.disconnected_at->unix_seconds(), before);
  EXPECT_EQ(b.disconnect_reason, "session_closed");
  // A closed row stays as it is.
  finalize_session_record(store, kRemote, "B", 7, Status::failed, "session_error");
  // Compares the whole record, so a change to the duration, reason or end time by the second call
  // would show as well as one to the status.
  EXPECT_EQ(list_history(store, kRemote)[1], b);
  EXPECT_EQ(error_message_of([&] { finalize_session_record(store, kOther, "B", 1, Status::failed, ""); }),
            kHistoryNotFound);

  // E starts at 160, after D at 150, so it comes first in the list. Its reason is exactly at the
  // 4,096 byte limit, and without a duration the end time stays empty too.
  insert(row(kOther, "E", 160, Status::active));
  finalize_session_record(store, kOther, "E", std::nullopt, Status::interrupted, std::string(4096, 'r'));
  const History e = list_history(store, kOther)[0];
  EXPECT_EQ(e.status, Status::interrupted);
  EXPECT_FALSE(e.disconnected_at);
  EXPECT_FALSE(e.duration_seconds);
}

TEST_F(Library, ARowThatCannotBeReadFailsTheWholeListing) {
  save_device(store, kRemote, "Office", "", false);
  insert(row(kRemote, "A", 100));
  insert(row(kRemote, "B", 200));
  struct Case {
    const char* sql;
    std::string error;
  };
  // Each statement damages one column of row A. The time is one second before the year 0000. The
  // blob is refused for its type, though its byte would be valid text, while the CAST gives real
  // text that then fails the UTF-8 check. The direction differs from a valid one only in case.
  const Case cases[] = {
      {"UPDATE history SET status='bogus' WHERE history_id='A'", std::string(kInvalidStatus) + "bogus"},
      {"UPDATE history SET direction='OUTGOING' WHERE history_id='A'", std::string(kInvalidDirection) + "OUTGOING"},
      {"UPDATE history SET connected_at=-62167219201 WHERE history_id='A'",
       "Time outside the years 0000 to 9999 in column connected_at"},
      {"UPDATE history SET device_id='12345' WHERE history_id='A'",
       std::string(kDeviceIdLength) + " in column device_id"},
      {"UPDATE history SET comment=x'41' WHERE history_id='A'", "Invalid column type blob, expected text in column comment"},
      {"UPDATE history SET duration_seconds='x' WHERE history_id='A'",
       "Invalid column type text, expected integer in column duration_seconds"},
      {"UPDATE history SET comment=CAST(x'ff' AS TEXT) WHERE history_id='A'", "Invalid UTF-8 text in column comment"},
  };
  for (const auto& c : cases) {
    auto db = open_local_database(store);
    // The damage is made and read on one connection inside a transaction, then rolled back, so
    // every case starts from intact rows and its message can come only from its own statement.
    db.exec("BEGIN");
    db.exec(c.sql);
    try {
      query_history(db, std::nullopt, false);
      ADD_FAILURE() << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.sql;
    }
    db.exec("ROLLBACK");
  }
  // This damage is committed, as the listings below open their own connections. B is the newest
  // session, so the device summary does join this row.
  exec("UPDATE history SET status='bogus' WHERE history_id='B'");
  EXPECT_EQ(error_message_of([&] { list_history(store, kRemote); }), std::string(kInvalidStatus) + "bogus");
  // The summary does not read the status, so the device list still works.
  EXPECT_EQ(list_saved_devices(store, "").size(), 1u);
  // The first second of the year 10000, just past the accepted range. It sits in the devices
  // table, so now the device list fails as well.
  exec("UPDATE devices SET created_at=253402300800");
  EXPECT_EQ(error_message_of([&] { list_saved_devices(store, ""); }),
            "Time outside the years 0000 to 9999 in column created_at");
}

TEST_F(Library, TwoProcessesAddingOneIdOneWins) {
  // Creates the database before any child starts, so the children compete for the device row and
  // not over setting up the store.
  open_local_database(store);
  std::vector<std::unique_ptr<StoreChild>> children;
  // All children are created before the first wait; waiting inside this loop would run them one
  // after another, with no contest.
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_unique<StoreChild>(
        std::vector<std::string>{dir.path().string(), "add", "123-456-789", "Name " + std::to_string(i)}));
  }
  int added = 0;
  int refused = 0;
  for (auto& child : children) {
    const auto r = child->wait();
    // Only the two expected outcomes are counted. A child that fails in another way, for instance
    // on a locked database, raises neither counter, and the totals of 1 and 3 no longer hold.
    if (r.status == 0 && r.out == "added\n") ++added;
    if (r.status == 1 && r.err == std::string(kDeviceExists) + "\n") ++refused;
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(list_saved_devices(store, "").size(), 1u);
}

}  // namespace
}  // namespace loomview::store
