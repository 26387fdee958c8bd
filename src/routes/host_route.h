#pragma once

// The host worker's side of the routes: the relay connection (or a plain listener on the host's
// address), the direct listener on top when a direct proof was given, the readiness report, and
// then the host session on the listener the chosen route feeds.

#include "common/one_shot.h"
#include "host/host_worker_session.h"
#include "routes/session_route.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "transport/tls_config.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::routes {

inline constexpr std::string_view kDirectNeedsHostTls = "Direct mode requires host TLS";
inline constexpr std::string_view kBindResolvedToNothing = "could not resolve to any address";

// What the launcher learns before the controller is told anything: the address the session is
// reached at, and the direct offer when one is made ("Host ready " then; else "Hosting on ").
struct HostReadiness {
  std::string endpoint;
  std::optional<signaling::DirectOffer> direct;
};

// Writes and flushes the readiness line; throws when it cannot.
using ReadinessSink = std::function<void(const HostReadiness&)>;

struct HostRouteRequest {
  std::optional<signaling::RelayCredentials> relay;
  std::optional<std::string> direct_proof;  // a secret: never logged
  transport::ServerConfig tls;              // none: no host TLS
  std::string bind;                         // "0.0.0.0:PORT"
  std::string password;
  host::HostPolicy policy;
  bool attended_once = true;
  std::optional<host::RecordingConfig> recording;
};

// What tests replace: the local-address probe, the host session's options and services, and the
// direct route's wait for a peer.
struct HostRouteHooks {
  std::function<std::optional<boost::asio::ip::tcp::endpoint>(std::uint16_t port)> probe;
  host::HostWorkerOptions options;
  host::HostSessionServices services = host::HostSessionServices::defaults();
  std::chrono::steady_clock::duration peer_wait = RouteTimings::host_peer_wait;
};

// Opens the routes, reports readiness through the sink, then runs the host worker session until
// it ends (its result) or stop fires (success). Fails before the sink is called when a route
// cannot be opened; a stop while they are being opened ends it at once with success, nothing
// reported.
boost::asio::awaitable<void> start_host_route(HostRouteRequest request, ReadinessSink ready, OneShot stop,
                                              HostRouteHooks hooks = {});

}  // namespace loomview::routes
