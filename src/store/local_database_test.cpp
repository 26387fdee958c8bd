/*
 * Runs the local store against real files, each test in a temporary directory of its own. Old and
 * unsupported databases are written with SQLite's C functions, so the store meets files it did not
 * make, and child processes compete with it for the lock. The store keeps no connection, so a
 * value that one call writes and the next reads has gone through the file.
 */
#include "store/local_database.h"

#include "store/library.h"
#include "tests/support/error_of.h"
#include "tests/support/store_child/store_child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>

namespace loomview::store {
namespace {

using testing::error_message_of;
using testing::read_file;
using testing::StoreChild;
using testing::TempDir;

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A database made with the bare C API, as an older build or another program left it.
void make_raw_database(const fs::path& file, const char* sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT leaves this helper and not the calling test, which would go on without its
  // database.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // err stays null on success, and a null char pointer must not be streamed; sqlite3_free accepts
  // null.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  // Closing the last connection to a WAL database copies the log back into the main file, so a
  // later read_file of that one file sees the whole content.
  sqlite3_close(db);
}

// The history table here lacks account_name and account_email. The upgrade appends them after
// disconnect_reason, while a new database has them after device_id, so a query must name its
// columns and not count on their positions. The session's duration of 100 is 1700000200 minus
// 1700000100.
constexpr const char* kVersion1 =
    "CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL,value TEXT NOT NULL);"
    "CREATE TABLE devices(device_id TEXT PRIMARY KEY NOT NULL,display_name TEXT NOT NULL,notes TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);"
    "CREATE TABLE history(history_id TEXT PRIMARY KEY NOT NULL,device_id TEXT NOT NULL,connected_at INTEGER NOT NULL,"
    "disconnected_at INTEGER,duration_seconds INTEGER,comment TEXT NOT NULL,comment_pending INTEGER NOT NULL,"
    "direction TEXT NOT NULL,status TEXT NOT NULL,disconnect_reason TEXT NOT NULL);"
    "CREATE INDEX history_device_time ON history(device_id,connected_at DESC,history_id DESC);"
    "INSERT INTO devices VALUES('123456789','Office','',1700000000,1700000000);"
    "INSERT INTO history VALUES('000000000000000000000000000','123456789',1700000100,1700000200,100,'done',0,"
    "'outgoing','completed','session_closed');"
    "PRAGMA user_version=1;";

std::int64_t user_version(const LocalStore& store) {
  auto db = open_local_database(store);
  auto stmt = db.prepare("PRAGMA user_version");
  stmt.step();
  return stmt.column_int64(0);
}

TEST(LocalDatabase, FirstOpenCreatesTheFolderAndTheWholeSchema) {
  TempDir dir;
  const LocalStore store = new_local_store(dir / "Loomview");
  EXPECT_EQ(store.database_path, dir / "Loomview" / "data" / "loomview.db");
  EXPECT_EQ(store, new_local_store(dir / "Loomview"));
  EXPECT_FALSE(fs::exists(dir / "Loomview"));  // making the handle touches nothing

  auto db = open_local_database(store);
  // The filter hides the sqlite_autoindex_ entries that SQLite adds for the TEXT primary keys.
  // Sorting by name alone puts the index between the tables history and settings.
  auto objects = db.prepare("SELECT type||':'||name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (objects.step()) names.push_back(objects.column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"table:devices", "table:history", "index:history_device_time",
                                             "table:settings"}));
  // foreign_keys and synchronous belong to a connection and are not saved in the file, so they are
  // read on the very connection that open_local_database returned.
  auto pragmas = db.prepare("SELECT (SELECT user_version FROM pragma_user_version),"
                            "(SELECT journal_mode FROM pragma_journal_mode),(SELECT foreign_keys FROM pragma_foreign_keys),"
                            "(SELECT synchronous FROM pragma_synchronous)");
  ASSERT_TRUE(pragmas.step());
  EXPECT_EQ(pragmas.column_int64(0), 2);
  EXPECT_EQ(pragmas.column_text(1), "delete");
  EXPECT_EQ(pragmas.column_int64(2), 1);
  EXPECT_EQ(pragmas.column_int64(3), 2);  // FULL
  // SQLite does not nest transactions: one left open here would make the BEGIN IMMEDIATE of
  // write_transaction fail.
  EXPECT_FALSE(db.in_transaction());
}

TEST(LocalDatabase, VersionOneGainsTheAccountColumnsAndKeepsItsRows) {
  TempDir dir;
  const LocalStore store = new_local_store(dir.path());
  make_raw_database(store.database_path, kVersion1);
  EXPECT_EQ(user_version(store), 2);
  const auto rows = list_all_history(store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].account_name, "");
  EXPECT_EQ(rows[0].account_email, "");
  EXPECT_EQ(rows[0].comment, "done");
  EXPECT_EQ(rows[0].duration_seconds, 100u);
  EXPECT_EQ(list_saved_devices(store, "").at(0).total_connection_count, 1u);
}

TEST(LocalDatabase, UnsupportedVersionsAreRefusedAndKeepEveryByte) {
  // Version 3 in WAL mode: the journal-mode pragma would rewrite its header, so the version must be
  // read first.
  for (const char* sql : {"PRAGMA journal_mode=WAL;CREATE TABLE t(x);PRAGMA user_version=3;",
                          "CREATE TABLE t(x);PRAGMA user_version=3;", "CREATE TABLE t(x);PRAGMA user_version=-1;"}) {
    TempDir dir;
    const LocalStore store = new_local_store(dir.path());
    make_raw_database(store.database_path, sql);
    const std::string before = read_file(store.database_path);
    EXPECT_EQ(error_message_of([&] { open_local_database(store); }), kUnsupportedSchema) << sql;
    EXPECT_EQ(error_message_of([&] { get_setting(store, "a"); }), kUnsupportedSchema) << sql;
    EXPECT_EQ(error_message_of([&] { set_settings(store, Pairs{{"a", "b"}}); }), kUnsupportedSchema) << sql;
    EXPECT_EQ(read_file(store.database_path), before) << sql;
  }
}

TEST(LocalDatabase, DataDirectoryNamedLikeAUriIsAnOrdinaryFolder) {
  TempDir dir;
  const fs::path old = fs::current_path();
  // The data directory has to be relative: an absolute one begins with a slash, so "file:" could
  // not come first in the name.
  fs::current_path(dir.path());
  const LocalStore store = new_local_store("file:x?mode=memory");
  // kOpenFlags allows URI names. Were this path passed on as it stands, SQLite would take
  // mode=memory as a parameter, keep the data in memory and lose it with the connection.
  set_settings(store, Pairs{{"k", "v"}});
  // Stored on disk at the relative path, and there for the next connection.
  EXPECT_TRUE(fs::exists(dir / "file:x?mode=memory" / "data" / "loomview.db"));
  EXPECT_EQ(get_setting(store, "k"), "v");
  fs::current_path(old);
}

TEST(LocalDatabase, SettingsLimitsAndAllOrNothing) {
  TempDir dir;
  const LocalStore store = new_local_store(dir.path());
  // A refused key is refused before anything is created.
  EXPECT_EQ(error_message_of([&] { get_setting(store, ""); }), kInvalidSettingKey);
  EXPECT_EQ(error_message_of([&] { get_setting(store, std::string(129, 'k')); }), kInvalidSettingKey);
  EXPECT_FALSE(fs::exists(dir / "data"));

  // An empty list still opens the database and commits an empty transaction, which is why the file
  // exists afterwards.
  set_settings(store, Pairs{});
  EXPECT_TRUE(fs::exists(store.database_path));
  EXPECT_EQ(get_setting(store, "never.set"), std::nullopt);

  const std::string key128(128, 'k');
  const std::string value_max(kSettingValueMax, 'v');
  set_settings(store, Pairs{{key128, value_max}, {"access.mode", "ask"}, {"empty", ""}});
  EXPECT_EQ(get_setting(store, key128), value_max);
  EXPECT_EQ(get_setting(store, "empty"), "");

  struct Case {
    Pairs pairs;
    std::string_view error;
  };
  // The bad pair is never first: "a" has already been inserted when the error is thrown, so its
  // absence afterwards shows that the rollback worked. In the first case "c" is not even reached.
  const Case refused[] = {
      {{{"a", "1"}, {"b", std::string(kSettingValueMax + 1, 'v')}, {"c", "3"}}, kSettingValueTooLarge},
      {{{"a", "1"}, {std::string(129, 'k'), "2"}}, kInvalidSettingKey},
      {{{"a", "1"}, {"", "2"}}, kInvalidSettingKey},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_message_of([&] { set_settings(store, c.pairs); }), c.error);
    EXPECT_EQ(get_setting(store, "a"), std::nullopt);
    EXPECT_EQ(get_setting(store, "c"), std::nullopt);
  }
  set_settings(store, Pairs{{"access.mode", "accept_all"}, {"twice", "first"}, {"twice", "second"}});
  EXPECT_EQ(get_setting(store, "access.mode"), "accept_all");
  EXPECT_EQ(get_setting(store, "twice"), "second");
  // Keys and values are stored as given, blanks included.
  set_settings(store, Pairs{{" k ", " v "}});
  EXPECT_EQ(get_setting(store, " k "), " v ");
}

TEST(LocalDatabase, ProcessesOpeningOneFileTogetherAllSucceed) {
  TempDir dir;
  const LocalStore store = new_local_store(dir.path());
  // Round 0 races to create the schema, round 1 to upgrade version 1. A process that waited for
  // the write lock while another did the work must see version 2 on its second read and change
  // nothing.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // kVersion1 creates its tables without IF NOT EXISTS, so the database of round 0 has to go
      // first.
      fs::remove_all(dir / "data");
      make_raw_database(store.database_path, kVersion1);
    }
    std::vector<std::unique_ptr<StoreChild>> children;
    // All four are started before the first wait; waiting inside this loop would run them one
    // after another.
    for (int i = 0; i < 4; ++i) {
      children.push_back(std::make_unique<StoreChild>(std::vector<std::string>{dir.path().string(), "open"}));
    }
    for (auto& child : children) {
      const auto r = child->wait();
      EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
      EXPECT_EQ(r.out, "2\n");
    }
  }
  EXPECT_EQ(list_all_history(store).size(), 1u);
}

TEST(LocalDatabase, AWriteWaitsOutAShortLockAndFailsBusyAfterALongOne) {
  TempDir dir;
  const LocalStore store = new_local_store(dir.path());
  const Pairs three{{"access.mode", "ask"}, {"access.controller_ids", "123456789"}, {"network.listen_port", "5900"}};
  {
    // 2000 is below kBusyTimeoutMs (5000), so the write succeeds late; the 6000 of the second
    // block is above it, so that write gives up.
    StoreChild holder({dir.path().string(), "hold-write", "2000"});
    // Without waiting for this line the write could run before the child has the lock, and no
    // waiting would be tested.
    ASSERT_EQ(holder.read_line(), "holding");
    set_settings(store, three);
    EXPECT_EQ(holder.wait().status, 0);
    EXPECT_EQ(get_setting(store, "network.listen_port"), "5900");
  }
  {
    TempDir other;
    const LocalStore fresh = new_local_store(other.path());
    StoreChild holder({other.path().string(), "hold-write", "6000"});
    ASSERT_EQ(holder.read_line(), "holding");
    try {
      set_settings(fresh, three);
      ADD_FAILURE() << "the write did not wait for the lock";
    } catch (const Error& e) {
      EXPECT_EQ(e.find_kind<sqlite::SqliteErrorKind>(), sqlite::SqliteErrorKind::busy) << e.chain();
    }
    EXPECT_EQ(holder.wait().status, 0);
    for (const auto& [key, value] : three) EXPECT_EQ(get_setting(fresh, key), std::nullopt) << key;
  }
}

TEST(LocalDatabase, UnopenableFileNamesThePath) {
  TempDir dir;
  const LocalStore store = new_local_store(dir.path());
  fs::create_directories(store.database_path);  // a folder where the file should be
  const std::string chain = testing::error_chain_of([&] { open_local_database(store); });
  // rfind from position 0 can match only at the start, which makes this a prefix test; the cause
  // after the colon is left open.
  EXPECT_EQ(chain.rfind("Cannot open " + store.database_path.string() + ": ", 0), 0u) << chain;
}

}  // namespace
}  // namespace loomview::store
