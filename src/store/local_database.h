#pragma once

// The local database: data/loomview.db under the data directory, schema version 2. There is no
// long-lived connection: every operation opens its own with open_local_database and drops it
// before it returns. Processes sharing the file are kept apart by SQLite's locks, a 5-second busy
// time-out and immediate write transactions.

#include "store/sqlite.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace loomview::store {

inline constexpr std::int64_t kSchemaVersion = 2;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kSettingKeyMax = 128;
inline constexpr std::size_t kSettingValueMax = 65'536;
inline constexpr std::string_view kUnsupportedSchema = "Unsupported local database schema; refusing to overwrite";
inline constexpr std::string_view kInvalidSettingKey = "Invalid setting key";
inline constexpr std::string_view kSettingValueTooLarge = "Setting value is too large";

// The store of one data directory. Making one does no I/O.
struct LocalStore {
  std::filesystem::path data_dir;
  std::filesystem::path database_path;  // data_dir / "data/loomview.db"
  friend bool operator==(const LocalStore&, const LocalStore&) = default;
};

LocalStore new_local_store(std::filesystem::path data_dir);

// Creates data/ when missing, opens the file, reads and checks the schema version, sets the busy
// time-out and the pragmas, creates or upgrades the schema to version 2 and runs the one-time
// legacy import. The file is opened by its absolute path, never as a URI, whatever the data
// directory is called.
sqlite::Database open_local_database(const LocalStore& store);

// Runs body between "BEGIN IMMEDIATE" and "COMMIT"; on any failure (of body or of the commit) rolls
// back if a transaction is still open and rethrows the first error.
template <typename F>
auto write_transaction(sqlite::Database& db, F&& body) -> decltype(body());

// nullopt when the key is not set. A key outside 1 to 128 bytes fails before any file is touched.
std::optional<std::string> get_setting(const LocalStore& store, std::string_view key);

// Stores every pair, in order, or none of them.
void set_settings(const LocalStore& store, std::span<const std::pair<std::string, std::string>> pairs);

namespace detail {
void rollback_quietly(sqlite::Database& db) noexcept;
}

template <typename F>
auto write_transaction(sqlite::Database& db, F&& body) -> decltype(body()) {
  db.exec("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      db.exec("COMMIT");
    } else {
      auto result = body();
      db.exec("COMMIT");
      return result;
    }
  } catch (...) {
    detail::rollback_quietly(db);
    throw;
  }
}

}  // namespace loomview::store
