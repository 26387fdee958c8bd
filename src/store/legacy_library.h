#pragma once

// The older JSON library in the data folder (library.json, one file per device in history/, the
// journal transaction.json of an unfinished write, all guarded by library.lock) and its one-time
// import into the database, which the database opener runs.
//
// Lock order: the database first, then library.lock. library.lock is held only while files are
// read or the journal is applied, never while waiting on the database, and never twice in one
// thread.

#include "common/file_lock.h"
#include "store/device_id.h"
#include "store/local_database.h"
#include "store/records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace loomview::store {

inline constexpr std::uint64_t kLegacyMaxFileBytes = 67'108'864;
inline constexpr std::string_view kLegacyMarkerKey = "migration.legacy_json";

inline constexpr std::string_view kLegacyFileTooLarge =
    "Local store exceeds supported file size; archive history before continuing";
inline constexpr std::string_view kLegacyUnsupportedSchema = "Unsupported local storage schema; refusing to overwrite";
inline constexpr std::string_view kLegacyMismatchedDevice = "History contains a mismatched Device ID";
inline constexpr std::string_view kLegacyInvalidHistoryId = "Invalid history identity";
inline constexpr std::string_view kLegacyWriteTooLarge = "Local storage file would exceed its size limit";
inline constexpr std::string_view kLegacyMissingDirectory = "Missing storage directory";

// The saved devices of the index, keyed by Device ID (the later of two keys that normalise alike).
struct LegacyIndex {
  std::map<DeviceId, SavedDevice> devices;
};

// An unfinished write: the index it leaves behind and, optionally, one device's whole history.
struct LegacyTransaction {
  LegacyIndex index;
  std::optional<std::pair<DeviceId, std::vector<History>>> history;
};

// Completes a pending journal and returns the held lock on library.lock.
FileLock replay_legacy_journal(const std::filesystem::path& data_folder);

// The Device IDs that the index or a history file name knows, in ascending order.
std::vector<DeviceId> load_legacy_library(const std::filesystem::path& data_folder);
std::vector<SavedDevice> list_legacy_devices(const std::filesystem::path& data_folder);
std::vector<History> read_legacy_history(const std::filesystem::path& data_folder, const DeviceId& id);

// The one-time import (migrate_legacy_library forwards here); returns at once once the marker
// setting exists. Run by the database opener on its fresh connection.
void import_legacy_library(const LocalStore& store, sqlite::Database& db);

// Parsing of the file contents (exposed for tests and fuzzing). Each throws the reader's Error.
LegacyIndex parse_legacy_index(std::string_view text, std::uint32_t& schema_version);
// History files are read record by record; whenever that meets anything unexpected, the whole
// document goes through parse_legacy_history_document, so that the result and every error are
// the same as that reader's.
std::vector<History> parse_legacy_history_file(std::string text, std::uint32_t& schema_version);
std::vector<History> parse_legacy_history_document(std::string_view text, std::uint32_t& schema_version);
LegacyTransaction parse_legacy_transaction(std::string_view text, std::uint32_t& schema_version);

}  // namespace loomview::store
