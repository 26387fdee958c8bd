/*
 * Follows an outgoing session from its start to its closed history row. The start hook writes the
 * row, puts its lease in the slot and posts the event; finish later takes the lease out and closes
 * the row on a blocking thread. Both sides share one State, whose mutex decides which of them came
 * first, and whose one-shot lets the end wait for a hook that is still at work. A failure in
 * either step is logged and does not reach the session.
 */
#include "routes/connection_tracking.h"

#include "common/blocking.h"
#include "common/error.h"
#include "common/log.h"
#include "signaling/connection_events.h"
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
  // The error case breaks out of the switch to here, so a value outside the enum also reads as an
  // error, and outcome_status follows the same pattern.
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
  // Stored before the event is posted, so a post that throws still leaves the lease where finish
  // can find it and close the row. The session's clock starts here too, which means time spent
  // posting counts towards the duration.
  job.slot->store(std::move(lease));
  if (job.established) record_connection_event(*job.established);
}

void record_connection_event(const ConnectionEventJob& job) {
  signaling::post_connection_event(job.client, job.session_id, signaling::kEventEstablished, "");
}

std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  // A start time in the future would give a negative count, which the cast to unsigned would turn
  // into an enormous duration.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

store::History finish_tracked_session(const store::LocalStore& store, store::SessionLease lease,
                                      std::uint64_t duration_seconds, store::Status status,
                                      std::string_view reason) {
  // Kept as a copy because the ids are still needed to find the row after the lease has been
  // dropped.
  const store::History begun = lease.history();
  // Close the row before the lease goes, so that no recovery in between takes it for a dead one.
  store::finalize_session_record(store, begun.device_id, begun.history_id, duration_seconds, status, reason);
  lease.drop();
  for (auto& row : store::list_history(store, begun.device_id)) {
    if (row.history_id == begun.history_id) return std::move(row);
  }
  throw Error("Session history not found");
}

namespace {
constexpr std::string_view kTarget = "loomview_routes";
}  // namespace

// Held by shared pointer because the hook returned by start_hook can outlive the TrackedSession
// that made it.
struct TrackedSession::State {
  explicit State(SessionLeaseJob j) : job(std::move(j)) {}
  SessionLeaseJob job;
  std::mutex mutex;  // guards started and closed
  bool started = false;
  bool closed = false;
  OneShot hook_ended;
};

TrackedSession::TrackedSession(SessionLeaseJob job) : state_(std::make_shared<State>(std::move(job))) {}

std::function<void()> TrackedSession::start_hook() {
  return [state = state_] {
    {
      std::lock_guard lock(state->mutex);
      // Once the end step has run nothing may be begun: it would stay active.
      if (state->started || state->closed) return;
      state->started = true;
    }
    try {
      write_session_lease(state->job);
    } catch (const std::exception& e) {
      log::warn(kTarget, "Session tracking failed: {}", e.what());
    }
    // Reached after a logged failure as well; otherwise finish, having seen started set, would
    // wait forever.
    state->hook_ended.fire();
  };
}

boost::asio::awaitable<std::optional<store::History>> TrackedSession::finish(bool stopped, bool failed) {
  bool wait = false;
  {
    std::lock_guard lock(state_->mutex);
    // Setting closed and reading started under one lock leaves two cases: the hook started first
    // and is waited for, or it finds closed set and begins nothing. The wait itself happens after
    // the lock is released.
    state_->closed = true;
    wait = state_->started;
  }
  if (wait) co_await state_->hook_ended.async_wait();
  auto held = state_->job.slot->take();
  // Empty when the hook never ran, when the row could not be written, or when an earlier finish
  // already took the lease.
  if (!held) co_return std::nullopt;
  const SessionOutcome outcome = decide_outcome(stopped, failed);
  const std::uint64_t duration = elapsed_seconds(held->stored_at);
  // Only pointers are captured: owning captures of blocking jobs are not safe with g++ 12.
  auto* lease = &held->lease;
  const store::LocalStore* local = &state_->job.store;
  try {
    co_return co_await run_blocking([local, lease, duration, outcome] {
      return std::optional<store::History>(finish_tracked_session(*local, std::move(*lease), duration, outcome_status(outcome),
                                    outcome_text(outcome)));
    });
  } catch (const std::exception& e) {
    log::warn(kTarget, "Session history could not be closed: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace loomview::routes
