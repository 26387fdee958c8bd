#include "store/local_database.h"

#include "common/atomic_file.h"
#include "store/legacy_import.h"

#include <sqlite3.h>

namespace loomview::store {
namespace {

namespace fs = std::filesystem;

// Read, write, create, URI names, no internal mutex (one thread per connection).
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr const char* kPragmas = "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;";

constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS devices(device_id TEXT PRIMARY KEY NOT NULL,display_name TEXT NOT NULL,"
    "notes TEXT NOT NULL,created_at INTEGER NOT NULL,updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS history(history_id TEXT PRIMARY KEY NOT NULL,device_id TEXT NOT NULL,"
    "account_name TEXT NOT NULL DEFAULT '',account_email TEXT NOT NULL DEFAULT '',"
    "connected_at INTEGER NOT NULL,disconnected_at INTEGER,duration_seconds INTEGER,comment TEXT NOT NULL,"
    "comment_pending INTEGER NOT NULL,direction TEXT NOT NULL,status TEXT NOT NULL,"
    "disconnect_reason TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_device_time ON history(device_id,connected_at DESC,history_id DESC);"
    "PRAGMA user_version=2;";

constexpr const char* kUpgradeFrom1 =
    "ALTER TABLE history ADD COLUMN account_name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE history ADD COLUMN account_email TEXT NOT NULL DEFAULT '';"
    "PRAGMA user_version=2;";

std::int64_t read_user_version(sqlite::Database& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt.step()) return 0;
  return stmt.column_int64(0);
}

bool supported(std::int64_t version) { return version >= 0 && version <= kSchemaVersion; }

bool valid_key(std::string_view key) { return !key.empty() && key.size() <= kSettingKeyMax; }

}  // namespace

namespace detail {
void rollback_quietly(sqlite::Database& db) noexcept {
  if (!db.in_transaction()) return;
  try {
    db.exec("ROLLBACK");
  } catch (...) {
    // The first error is the one reported; closing the connection rolls back in any case.
  }
}
}  // namespace detail

LocalStore new_local_store(fs::path data_dir) {
  LocalStore store;
  store.database_path = data_dir / "data/loomview.db";
  store.data_dir = std::move(data_dir);
  return store;
}

sqlite::Database open_local_database(const LocalStore& store) {
  if (const fs::path folder = store.database_path.parent_path(); !folder.empty()) create_private_directories(folder);
  create_private_file(store.database_path);
  // An absolute path never begins with "file:", so SQLite cannot read it as a URI with parameters.
  const std::string name = fs::absolute(store.database_path).string();
  sqlite::Database db = [&] {
    try {
      return sqlite::Database::open(name, kOpenFlags);
    } catch (const Error& e) {
      throw Error("Cannot open " + store.database_path.string(), e);
    }
  }();
  db.busy_timeout(kBusyTimeoutMs);
  // The version is read before the journal-mode pragma, which rewrites a WAL file's header: a
  // refused file keeps every byte.
  const std::int64_t version = read_user_version(db);
  if (!supported(version)) throw Error(std::string(kUnsupportedSchema));
  db.exec(kPragmas);
  if (version < kSchemaVersion) {
    // Read again under the write lock: another process may have created or upgraded the schema
    // since, and running the upgrade twice would fail on the columns it adds.
    write_transaction(db, [&] {
      const std::int64_t now = read_user_version(db);
      if (!supported(now)) throw Error(std::string(kUnsupportedSchema));
      if (now == 0) db.exec(kCreateSchema);
      if (now == 1) db.exec(kUpgradeFrom1);
    });
  }
  migrate_legacy_library(store, db);
  return db;
}

std::optional<std::string> get_setting(const LocalStore& store, std::string_view key) {
  if (!valid_key(key)) throw Error(std::string(kInvalidSettingKey));
  sqlite::Database db = open_local_database(store);
  auto stmt = db.prepare("SELECT value FROM settings WHERE key=?1");
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_text(0);
}

void set_settings(const LocalStore& store, std::span<const std::pair<std::string, std::string>> pairs) {
  sqlite::Database db = open_local_database(store);
  write_transaction(db, [&] {
    auto stmt = db.prepare("INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    for (const auto& [key, value] : pairs) {
      if (!valid_key(key)) throw Error(std::string(kInvalidSettingKey));
      if (value.size() > kSettingValueMax) throw Error(std::string(kSettingValueTooLarge));
      stmt.reset();
      stmt.bind(1, key).bind(2, value);
      stmt.run();
    }
  });
}

}  // namespace loomview::store
