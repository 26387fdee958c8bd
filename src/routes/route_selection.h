#pragma once

// Route selection of an outgoing session: the direct route when the host offered one and it can
// be made, else the relay; the process-wide label of the route in use; and the local bridge that
// puts a loopback listener for the controller session in front of the route.

#include "common/one_shot.h"
#include "routes/session_route.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::routes {

inline constexpr std::string_view kDirectRouteLabel = "Direct TLS";
inline constexpr std::string_view kRelayRouteLabel = "AWS relay";
inline constexpr std::string_view kDirectRouteWord = "direct TLS";
inline constexpr std::string_view kRelayRouteWord = "AWS relay";
inline constexpr std::string_view kClosedDuringSelection = "Launcher closed during route selection";

// Set at most once per process; the first value stays. Safe from any thread.
void set_route_label(std::string_view label);
std::optional<std::string> route_label();

// "session S: selected WORD\n"; carriage returns and line feeds of the ID become spaces, so that
// a peer's ID cannot forge a line.
std::string route_selection_line(std::string_view session_id, std::string_view word);
// Appends the line to logs/client.log under root; a failure is ignored.
void append_route_selection_log(const std::filesystem::path& root, std::string_view session_id,
                                std::string_view word);

struct RouteSelection {
  signaling::RelayCredentials relay;
  std::optional<signaling::DirectOffer> direct;
  std::optional<std::filesystem::path> certificate;  // the pinned host certificate (DER)
  std::filesystem::path root;
  std::string session_id;
  // The pinned certificate held in memory (a relayed session's); used in place of the file.
  std::optional<std::vector<std::uint8_t>> certificate_der;
};

// The direct route when offered and made; the relay when no direct candidate could be used; the
// direct route's error (the relay is then not tried) or the relay's error.
boost::asio::awaitable<SessionRoute> connect_session_route(RouteSelection selection);

// A selected route with the controller's loopback listener in front of it.
struct SelectedRoute {
  std::string endpoint;  // the address the controller session connects to
  // The address the controller session must connect from; the local bridge takes no other peer.
  boost::asio::ip::tcp::endpoint controller_source;
  BridgeTask route_bridge;
  BridgeTask local_bridge;

  // Ends both bridges (at the end of the session).
  void abort() const;
};

// connect_session_route raced against stop ("Launcher closed during route selection"; nothing is
// logged then), then the controller's listener on 127.0.0.1:0 and the local bridge; all of it on
// the process's route thread when it has one (route_thread.h).
boost::asio::awaitable<SelectedRoute> select_session_route(RouteSelection selection, OneShot stop);

// Takes the controller's connection (only from controller_source) and the route bridge's, then
// copies both ways until both ends are done or either fails.
boost::asio::awaitable<void> launcher_local_bridge(boost::asio::ip::tcp::acceptor runner_listener,
                                                   boost::asio::ip::tcp::endpoint controller_source,
                                                   SessionRoute route);

}  // namespace loomview::routes
