/*
 * Ties each running session's history row to a locked file, so that a later recovery can tell a
 * live session from one whose owner is gone. begin_session_record locks the file, inserts the row
 * and hands both to a SessionLease, which keeps the lock until it is dropped, destroyed or
 * assigned over. recover_interrupted_sessions probes the file of each active row and changes the
 * status where the lock is not held. Dropping a lease leaves the row as it is.
 */
#include "store/session_lease.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/unicode_text.h"
#include "store/library.h"
#include "store/timestamp.h"

#include <system_error>

namespace loomview::store {
namespace {

// The status test makes the update a no-op for a row that was finalized after recovery listed it.
// The end time and duration are not set, since they are unknown. The reason must stay equal to
// kRecoveredReason.
constexpr const char* kMarkInterrupted =
    "UPDATE history SET status='interrupted',"
    "disconnect_reason='application_interrupted; exact end time unknown' "
    "WHERE history_id=?1 AND status='active'";

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

History new_history_row(const DeviceId& history_id, const DeviceId& peer, Direction direction,
                        std::string_view name, std::string_view email) {
  return History{
      .comment_pending = direction == Direction::outgoing,
      .history_id = history_id.text(),
      .device_id = peer,
      .account_name = std::string(text::trim_white_space(name)),
      .account_email = ascii_lower(text::trim_white_space(email)),
      // The database keeps whole seconds; the record says what was stored.
      .connected_at = *Timestamp::from_unix(now_utc().unix_seconds()),
      .disconnected_at = std::nullopt,
      .duration_seconds = std::nullopt,
      .comment = {},
      .direction = direction,
      .status = Status::active,
      .disconnect_reason = {},
  };
}

// The lease of a stored history ID, when the text is an ID at all: anything else cannot name a
// lease file of ours and counts as a missing lease.
FileLock::Probe probe_lease(const LocalStore& store, const std::string& history_id) {
  // Parsing first means that stored text such as "../x" never becomes part of a path.
  std::optional<DeviceId> id;
  try {
    id = parse_device_id(history_id);
  } catch (const Error&) {
    return FileLock::Probe::missing;
  }
  return FileLock::probe_existing(lease_path(store, *id));
}

}  // namespace

std::filesystem::path lease_folder(const LocalStore& store) { return store.data_dir / kLeaseFolder; }

std::filesystem::path lease_path(const LocalStore& store, const DeviceId& history_id) {
  return lease_folder(store) / device_id_file_name(history_id);
}

SessionLease::SessionLease(History history, FileLock lock, std::filesystem::path path)
    : history_(std::move(history)), lock_(std::move(lock)), path_(std::move(path)) {}

SessionLease::SessionLease(SessionLease&& other) noexcept
    : history_(std::move(other.history_)), lock_(std::move(other.lock_)), path_(std::move(other.path_)) {
  // A moved-from optional still has a value. Without the reset the source would report held() as
  // true, and its destructor would go on to release and remove.
  other.lock_.reset();
}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    // The old lease must go while path_ still names its file. The self-check above keeps a
    // self-move from dropping the lease it should keep.
    drop();
    history_ = std::move(other.history_);
    lock_ = std::move(other.lock_);
    path_ = std::move(other.path_);
    other.lock_.reset();
  }
  return *this;
}

SessionLease::~SessionLease() { drop(); }

void SessionLease::drop() noexcept {
  if (!lock_) return;
  lock_->release();
  // Emptying lock_ makes a second call return early, so it cannot delete a file created later
  // under the same path.
  lock_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

SessionLease begin_session_record(const LocalStore& store, const DeviceId& peer, Direction direction,
                                  std::string_view account_name, std::string_view account_email,
                                  const HistoryIdGenerator& generate_id) {
  // Sizes are in bytes of the untrimmed text, and are checked before anything is created on disk.
  if (account_name.size() > kMaxAccountNameBytes) throw Error(std::string(kAccountNameTooLong));
  if (account_email.size() > kMaxAccountEmailBytes) throw Error(std::string(kAccountEmailTooLong));
  const DeviceId history_id = generate_id ? generate_id() : generate_device_id();
  History row = new_history_row(history_id, peer, direction, account_name, account_email);

  try {
    create_private_directories(lease_folder(store));
  } catch (const Error& e) {
    throw Error(e.message());
  }
  auto path = lease_path(store, history_id);
  FileLock lock = FileLock::create_new(path);  // an existing file fails the call

  // Should the insert fail, the lock goes with `lock` and the empty file stays behind.
  auto db = open_local_database(store);
  insert_history_row(db, row);
  return SessionLease(std::move(row), std::move(lock), std::move(path));
}

std::vector<History> recover_interrupted_sessions(const LocalStore& store) {
  auto db = open_local_database(store);
  // This list is taken before the write transaction, so a session begun afterwards is not examined
  // in this run.
  const auto active = query_history(db, std::nullopt, true);
  write_transaction(db, [&] {
    auto mark = db.prepare(kMarkInterrupted);
    for (const History& row : active) {
      if (probe_lease(store, row.history_id) == FileLock::Probe::held_elsewhere) continue;
      mark.reset();
      mark.bind(1, row.history_id);
      mark.run();
    }
  });
  // Queried again after the transaction so that rows just marked appear with their new status.
  // Sessions that ended normally but still await a comment are returned too.
  auto all = query_history(db, std::nullopt, false);
  std::vector<History> awaiting;
  for (auto& row : all) {
    if (row.status != Status::active && row.comment_pending) awaiting.push_back(std::move(row));
  }
  return awaiting;
}

}  // namespace loomview::store
