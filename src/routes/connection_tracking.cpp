#include "routes/connection_tracking.h"

#include "common/error.h"
#include "store/library.h"

namespace loomview::routes {

std::string_view outcome_text(SessionOutcome outcome) {
  switch (outcome) {
    case SessionOutcome::closed:
      return "session_closed";
    case SessionOutcome::interrupted:
      return "session_interrupted";
    case SessionOutcome::error:
      break;
  }
  return "session_error";
}

store::Status outcome_status(SessionOutcome outcome) {
  switch (outcome) {
    case SessionOutcome::closed:
      return store::Status::completed;
    case SessionOutcome::interrupted:
      return store::Status::interrupted;
    case SessionOutcome::error:
      break;
  }
  return store::Status::failed;
}

SessionOutcome decide_outcome(bool stopped, bool failed) {
  if (stopped) return SessionOutcome::interrupted;
  return failed ? SessionOutcome::error : SessionOutcome::closed;
}

void LeaseSlot::store(store::SessionLease lease) {
  Held fresh{std::move(lease), std::chrono::steady_clock::now()};
  std::optional<Held> older;
  {
    std::lock_guard lock(mutex_);
    older = std::exchange(held_, std::move(fresh));
  }
  // `older` drops its lease here, outside the lock.
}

std::optional<LeaseSlot::Held> LeaseSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(held_, std::nullopt);
}

void write_session_lease(const SessionLeaseJob& job) {
  auto lease = store::begin_session_record(job.store, job.peer, store::Direction::outgoing, job.account_name,
                                           job.account_email);
  job.slot->store(std::move(lease));
}

std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

store::History finish_tracked_session(const store::LocalStore& store, store::SessionLease lease,
                                      std::uint64_t duration_seconds, store::Status status,
                                      std::string_view reason) {
  const store::History begun = lease.history();
  // Close the row before the lease goes, so that no recovery in between takes it for a dead one.
  store::finalize_session_record(store, begun.device_id, begun.history_id, duration_seconds, status, reason);
  lease.drop();
  for (auto& row : store::list_history(store, begun.device_id)) {
    if (row.history_id == begun.history_id) return std::move(row);
  }
  throw Error("Session history not found");
}

}  // namespace loomview::routes
