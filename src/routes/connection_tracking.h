#pragma once

// Connection tracking of an outgoing session: the history row and lease written once the host has
// admitted the controller, the slot that carries the lease to the end of the session, and the
// outcome that closes the row.

#include "store/device_id.h"
#include "store/local_database.h"
#include "store/records.h"
#include "store/session_lease.h"

#include <chrono>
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

// The session-start job's captured data.
struct SessionLeaseJob {
  store::LocalStore store;
  store::DeviceId peer;
  std::string account_name;
  std::string account_email;
  LeaseSlotPtr slot;
};

// Begins the outgoing session's history row and lease and stores the lease in the slot. Blocking;
// on failure the slot is left as it was.
void write_session_lease(const SessionLeaseJob& job);

// Whole seconds since the lease was stored (fractions dropped).
std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point since);

// Closes the lease's row with the status, duration and reason, drops the lease, and reads the row
// back. When closing fails the lease is dropped all the same and the error is thrown; a row that
// is not listed afterwards fails with "Session history not found". Blocking.
store::History finish_tracked_session(const store::LocalStore& store, store::SessionLease lease,
                                      std::uint64_t duration_seconds, store::Status status,
                                      std::string_view reason);

}  // namespace loomview::routes
