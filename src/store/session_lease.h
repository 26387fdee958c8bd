#pragma once

// Session leases: every running session holds an exclusive lock on an empty file named after its
// history row, for as long as it lives. The system drops the lock when the holder closes it or
// its process ends however it ends, so a recovery that can take the lock of an `active` row knows
// that no living process owns that session any more.

#include "common/file_lock.h"
#include "store/device_id.h"
#include "store/local_database.h"
#include "store/records.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace loomview::store {

inline constexpr std::string_view kLeaseFolder = "data/leases";
inline constexpr std::string_view kRecoveredReason = "application_interrupted; exact end time unknown";
inline constexpr std::string_view kAccountNameTooLong = "Account name is too long";
inline constexpr std::string_view kAccountEmailTooLong = "Account email is too long";
inline constexpr std::size_t kMaxAccountNameBytes = 256;
inline constexpr std::size_t kMaxAccountEmailBytes = 320;

std::filesystem::path lease_folder(const LocalStore& store);
// The lease file of a history ID, in its file-name form.
std::filesystem::path lease_path(const LocalStore& store, const DeviceId& history_id);

// The history row of a running session with its locked lease file. One owner at a time: it can be
// moved (the lock goes with it) but not copied. Destroying it drops the lease.
class SessionLease {
 public:
  SessionLease(History history, FileLock lock, std::filesystem::path path);
  SessionLease(SessionLease&& other) noexcept;
  SessionLease& operator=(SessionLease&& other) noexcept;
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease();

  const History& history() const noexcept { return history_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  bool held() const noexcept { return lock_.has_value(); }

  // Closes the lease file (releasing the lock), then deletes it; a failed delete is ignored. Never
  // touches the database. Safe to call more than once.
  void drop() noexcept;

 private:
  History history_;
  std::optional<FileLock> lock_;
  std::filesystem::path path_;
};

using HistoryIdGenerator = std::function<DeviceId()>;

// Starts the history row (status active) and the lease of a session: the lease file is created and
// locked before the row is inserted, so a concurrent recovery sees either no row or a held lease.
// Blocking. The generator gives the history ID (generate_device_id unless a test injects another).
SessionLease begin_session_record(const LocalStore& store, const DeviceId& peer, Direction direction,
                                  std::string_view account_name, std::string_view account_email,
                                  const HistoryIdGenerator& generate_id = {});

// Marks every active row whose lease nobody holds (free or missing) as interrupted, then returns
// the sessions awaiting a comment, newest first. Blocking.
std::vector<History> recover_interrupted_sessions(const LocalStore& store);

}  // namespace loomview::store
