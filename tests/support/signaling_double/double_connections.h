#pragma once

// Connection pairing of the signaling double: requests, pending lists, decisions, status, events
// and comments, keyed by a session ID of 32 hexadecimal digits.
//
// A request from a device that is not registered is refused (403 "Register this device first");
// one to an unknown or offline target is kept as CONNECTION_FAILED ("Remote device is offline").
// Only the target decides, and only while the request waits; the status shows the access key,
// certificate and offer to the requester alone; a request that waits longer than the request
// time-out reads as TIMEOUT. Final states (REJECTED, TIMEOUT, CONNECTION_FAILED,
// CONNECTION_DISCONNECTED) stay. Every session keeps its events with their reasons and each side's
// last comment.
//
// Controls: POST /__double/expire {sessionId} (a waiting request times out now),
// GET /__double/sessions (every session without access keys or proofs).

#include "tests/support/signaling_double/double_accounts.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace loomview::testing {

struct DoubleConnectionOptions {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Accepted sessions offer the relay (the double serves HTTPS and relaying is not switched off).
  bool relay = false;
};

// The relay's view of the pairing: the requester's and the target's device tokens of a session
// that may be relayed (relaying on, not in a final state), else none.
struct RelayParties {
  std::string controller_token;
  std::string host_token;
};

class DoubleConnections : public DoubleExtension {
 public:
  virtual std::optional<RelayParties> relay_parties(const std::string& session_id) = 0;
};

std::unique_ptr<DoubleConnections> make_double_connections(const DoubleDirectory& directory,
                                                           DoubleConnectionOptions options);

}  // namespace loomview::testing
