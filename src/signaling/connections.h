#pragma once

// Connection requests, the host's decision and the request's status, through which two computers
// agree on a session before any byte of it flows; and the check of a host's direct-route offer.
//
// Access keys, certificates and proofs travel in these records: nothing here logs them, and the
// route code takes its candidates only from validate_direct_offer, never from the offer's texts.

#include "common/json_text.h"
#include "common/strict_json.h"
#include "signaling/signaling_client.h"
#include "store/device_id.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::signaling {

inline constexpr std::string_view kStateRequested = "CONNECTION_REQUESTED";
inline constexpr std::string_view kStateAccepted = "CONNECTION_ACCEPTED";
inline constexpr std::string_view kStateEstablished = "CONNECTION_ESTABLISHED";
inline constexpr std::string_view kStateFailed = "CONNECTION_FAILED";
inline constexpr std::string_view kStateDisconnected = "CONNECTION_DISCONNECTED";
inline constexpr std::string_view kStateRejected = "REJECTED";
inline constexpr std::string_view kStateTimeout = "TIMEOUT";

inline constexpr std::string_view kInvalidDirectProof = "Invalid direct proof";
inline constexpr std::string_view kInvalidCandidateCount = "Invalid direct candidate count";
inline constexpr std::string_view kInvalidDirectEndpoint = "Invalid direct endpoint";
inline constexpr std::string_view kForbiddenDirectEndpoint = "Forbidden direct endpoint";
inline constexpr std::string_view kInconsistentDirectEndpoints = "Inconsistent direct endpoints";

inline constexpr std::size_t kMaxDirectCandidates = 4;
inline constexpr std::uint16_t kMinDirectPort = 1024;

// Where a host accepts the direct route and the proof a controller presents there. Read as given;
// only validate_direct_offer judges it.
struct DirectOffer {
  std::vector<std::string> endpoints;
  std::string proof;

  friend bool operator==(const DirectOffer&, const DirectOffer&) = default;
};

// One request that waits for this computer's decision.
struct IncomingRequest {
  bool direct_tcp = false;
  std::string session_id;
  store::DeviceId source_id;
  std::string source_name;
  std::string source_email;

  friend bool operator==(const IncomingRequest&, const IncomingRequest&) = default;
};

// The server's view of one request; members in their declared order. Only session_id and state
// are required when read.
struct ConnectionStatus {
  std::string destination_platform;
  std::optional<DirectOffer> direct;
  bool relay = false;
  std::string certificate;  // the host's DER certificate as hexadecimal text, or empty
  std::string session_id;
  std::string state;
  std::string endpoint;
  std::string access_key;  // a credential
  std::string reason;

  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// Readers of the server's replies (objects only).
DirectOffer read_direct_offer(const JsonView& view);
IncomingRequest read_incoming_request(const JsonView& view);
ConnectionStatus read_connection_status(const JsonView& view);
std::vector<IncomingRequest> read_pending_requests(const JsonView& view);

// The status as it travels inside the launcher: all nine members in declared order, `direct` as
// null without an offer. Read back by the same rules, also from the array of its values.
void write_direct_offer(JsonText& out, const DirectOffer& offer);
void write_connection_status(JsonText& out, const ConnectionStatus& status);
std::string serialize_connection_status(const ConnectionStatus& status);
ConnectionStatus deserialize_connection_status(std::string_view text);

// False only when LOOMVIEW_DIRECT_TCP is exactly "false"; read at every call.
bool direct_tcp_from_environment();

ConnectionStatus request_connection(const SignalingClient& client, std::string_view target_id);
ConnectionStatus post_connection_request(const SignalingClient& client, std::string_view target_id, bool direct_tcp);
std::vector<IncomingRequest> poll_pending_requests(const SignalingClient& client);
void send_connection_decision(const SignalingClient& client, std::string_view session_id, bool accepted,
                              std::uint16_t port, std::string_view access_key);
void send_connection_decision_with_certificate(const SignalingClient& client, std::string_view session_id,
                                               std::uint16_t port, std::string_view access_key,
                                               std::string_view certificate, const std::optional<DirectOffer>& offer);
ConnectionStatus poll_connection_status(const SignalingClient& client, std::string_view session_id);

// The offer's candidates, one to four, in its order; or an Error with one of the five texts above
// (a parse failure as the cause of "Invalid direct endpoint"). Addresses are read as numbers only;
// an IPv6 zone is "%" and decimal digits, and flow information is 0.
std::vector<boost::asio::ip::tcp::endpoint> validate_direct_offer(const DirectOffer& offer);

}  // namespace loomview::signaling
