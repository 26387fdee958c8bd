#pragma once

// Connection tracking of an outgoing session: the history row and lease written once the host has
// admitted the controller, the slot that carries the lease to the end of the session, and the
// outcome that closes the row.

#include "common/one_shot.h"
#include "signaling/signaling_client.h"
#include "store/device_id.h"
#include "store/local_database.h"
#include "store/records.h"
#include "store/session_lease.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::routes {

// How a session ended; the text becomes the row's disconnect reason.
enum class SessionOutcome : std::uint8_t { closed = 1, interrupted = 2, error = 3 };

std::string_view outcome_text(SessionOutcome outcome);   // "session_closed", ...
store::Status outcome_status(SessionOutcome outcome);     // completed, interrupted, failed

// A session stopped from outside counts as interrupted even though it carries an error.
SessionOutcome decide_outcome(bool stopped, bool failed);

// The lease of a running session, passed from the start job (on a blocking thread) to whoever
// finishes the session. Shared by both sides; when the last holder lets go with a lease still
// inside, that lease is dropped.
class LeaseSlot {
 public:
  struct Held {
    store::SessionLease lease;
    std::chrono::steady_clock::time_point stored_at;
  };

  // Stores the lease with the current moment; an older lease still in the slot is dropped.
  void store(store::SessionLease lease);
  // Takes the content out, leaving the slot empty.
  std::optional<Held> take();

 private:
  std::mutex mutex_;  // held only to swap the content
  std::optional<Held> held_;
};

using LeaseSlotPtr = std::shared_ptr<LeaseSlot>;

// The "established" job: tells the signaling server that the session is up.
struct ConnectionEventJob {
  signaling::SignalingClient client;
  std::string session_id;
};

// Posts "established" with an empty reason. Blocking; throws the post's error.
void record_connection_event(const ConnectionEventJob& job);

// The session-start job's captured data.
struct SessionLeaseJob {
  store::LocalStore store;
  store::DeviceId peer;
  std::string account_name;
  std::string account_email;
  LeaseSlotPtr slot;
  // Present when the session has an ID at the signaling server.
  std::optional<ConnectionEventJob> established;
};

// Begins the outgoing session's history row and lease, stores the lease in the slot, then runs
// the "established" job. Blocking; when the row cannot be written the slot is left as it was and
// no event is sent.
void write_session_lease(const SessionLeaseJob& job);

// Whole seconds since the lease was stored (fractions dropped).
std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point since);

// Closes the lease's row with the status, duration and reason, drops the lease, and reads the row
// back. When closing fails the lease is dropped all the same and the error is thrown; a row that
// is not listed afterwards fails with "Session history not found". Blocking.
store::History finish_tracked_session(const store::LocalStore& store, store::SessionLease lease,
                                      std::uint64_t duration_seconds, store::Status status,
                                      std::string_view reason);

// One outgoing session's tracking around the controller session: the start hook for its
// options, and the end step. The end step waits for a hook that has started, so that a session
// ending while its row is being written does not leave that row active.
class TrackedSession {
 public:
  explicit TrackedSession(SessionLeaseJob job);

  // Runs write_session_lease once; a failure is logged and the session goes on untracked.
  std::function<void()> start_hook();

  // Waits for a started hook, takes the slot and closes the row with the outcome. None when no
  // lease was held (never authenticated, row not written) or closing the row failed.
  boost::asio::awaitable<std::optional<store::History>> finish(bool stopped, bool failed);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace loomview::routes
