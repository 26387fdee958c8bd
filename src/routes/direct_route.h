#pragma once

// The direct route: TCP to the host's own port, TLS against the pinned host certificate, then the
// 64-byte route proof, the host's answer byte and the controller's commit byte; after those the
// connection carries the session's bytes. Both sides live here.

#include "routes/session_route.h"
#include "signaling/connections.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::routes {

inline constexpr std::string_view kDirectNeedsCertificate = "Direct mode requires a trusted certificate";
inline constexpr std::string_view kDirectIdentityFailed = "Direct peer identity verification failed";
inline constexpr std::string_view kDirectProofFailed = "Direct route proof failed";
inline constexpr std::string_view kDirectProofRejected = "Direct route proof rejected";
inline constexpr std::string_view kDirectCommitFailed = "Direct route commit failed";

inline constexpr std::size_t kProofBytes = 64;
inline constexpr std::uint8_t kProofAccepted = 0x6D;  // 'm'
inline constexpr std::uint8_t kCommitByte = 0x63;     // 'c'

// Controller. A route, or none when no candidate could be used within the shared 3 s (the caller
// falls back to the relay); an error when the host's identity or the proof failed.
boost::asio::awaitable<std::optional<SessionRoute>> commit_direct_route(
    signaling::DirectOffer offer, std::optional<std::filesystem::path> certificate);
boost::asio::awaitable<std::optional<SessionRoute>> commit_direct_route(signaling::DirectOffer offer,
                                                                        std::vector<std::uint8_t> certificate_der);

// The candidate loop behind commit_direct_route, for candidates already validated.
boost::asio::awaitable<std::optional<SessionRoute>> commit_direct_candidates(
    std::vector<boost::asio::ip::tcp::endpoint> candidates, transport::ClientConfig tls, std::string proof);

// One candidate: a proven stream (commit not yet written), none when the connection itself failed
// (refused, reset, aborted, timed out, cut short), or an error.
boost::asio::awaitable<std::optional<transport::TlsStream>> connect_direct_route(
    boost::asio::ip::tcp::endpoint candidate, transport::ClientConfig tls, std::string_view proof);

// Host. The local IPv4 address a route to the outside would leave from, with the given port; none
// when there is no such route. Sends nothing.
std::optional<boost::asio::ip::tcp::endpoint> probe_local_address(std::uint16_t port);

// One accepted connection: TLS accept, the proof compared in constant time, the answer byte, the
// commit byte. Any failure closes the connection without a further byte and gives none.
boost::asio::awaitable<std::optional<transport::TlsStream>> accept_direct_connection(
    boost::asio::ip::tcp::socket socket, transport::ServerConfig tls, std::string proof);

struct HostRouteInputs {
  boost::asio::ip::tcp::acceptor direct_listener;
  // The relay's loopback listener, or the host's plain listener when there is no relay.
  boost::asio::ip::tcp::acceptor other_listener;
  // The relay bridge's source address: only that peer is taken on other_listener. None for a
  // plain listener, where any controller may connect.
  std::optional<boost::asio::ip::tcp::endpoint> other_source;
  std::string proof;
  transport::ServerConfig tls;
  // The host session's loopback listener.
  boost::asio::ip::tcp::endpoint session_address;
};

struct HostRouteTask {
  BridgeTask task;
  // The address the task connects to the session listener from (see accept_bridge).
  boost::asio::ip::tcp::endpoint source;
};

// Spawns the task that waits (at most peer_wait) for the first peer: a committed direct
// connection, or the other route's connection once its first byte arrived; then bridges it to
// the session listener, that first byte first.
HostRouteTask spawn_host_route_task(const boost::asio::any_io_executor& executor, HostRouteInputs inputs,
                                    std::chrono::steady_clock::duration peer_wait = RouteTimings::host_peer_wait);

}  // namespace loomview::routes
