#pragma once

// One controller session: connect, optionally verify the host over pinned TLS, authenticate, derive
// the grants, then either count frames headless or run the viewer.

#include "common/one_shot.h"
#include "controller/controller_options.h"
#include "controller/session_grants.h"
#include "proto/session_message.h"
#include "transport/frame_codec.h"
#include "transport/frame_pumps.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace loomview::controller {

// The host (or the route to it) closed the connection before the TLS handshake was done.
inline constexpr std::string_view kClosedDuringTlsHandshake = "Connection closed during the TLS handshake";

// What the session holds once the host has admitted it.
struct AuthenticatedSession {
  ControllerOptions options;  // file_transfer already adjusted to the grants
  transport::StreamPtr stream;
  proto::AuthResult auth_result;
  SessionGrants grants;
};

// Steps up to the grants. Throws Error with the texts of the connection and authentication steps.
boost::asio::awaitable<AuthenticatedSession> connect_and_authenticate(ControllerOptions options);

// The whole session. Success means "Controller closed"; the error "Remote connection closed or was
// interrupted" means the host went away.
boost::asio::awaitable<void> run_controller(ControllerOptions options);

// The counting loop without a window. The writer task is started and stays idle.
boost::asio::awaitable<void> run_headless(AuthenticatedSession session);

// The viewer window branch.
boost::asio::awaitable<void> run_viewer(AuthenticatedSession session);

// The step's value, or none when stop fired first (the step is then dropped where it stands). The
// step's error passes unchanged. Races on a strand of its own, as run_stoppable does. Made for
// AuthenticatedSession and proto::VideoPacket.
template <typename T>
boost::asio::awaitable<std::optional<T>> until_stopped(boost::asio::awaitable<T> step, OneShot stop);

// True when the host part of "host:port" is a loopback address or "localhost".
bool is_loopback_address(const std::string& address);

}  // namespace loomview::controller
