#pragma once

// The relay route: a WebSocket over verified TLS to the signaling host's tunnel, put behind a
// loopback listener. The session code never sees the WebSocket; it talks TCP to the listener.

#include "routes/session_route.h"
#include "signaling/connection_events.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace loomview::routes {

inline constexpr std::string_view kRelayNeedsWss = "Relay requires verified WSS";
inline constexpr std::string_view kRelayNonBinary = "Relay sent a non-binary message";
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// A header value may hold tabs and bytes of 32 and above except 127.
bool is_valid_header_value(std::string_view value);

// Opens the relay WebSocket (15 s for resolving, TCP, TLS and the opening handshake), binds the
// loopback listener and spawns the bridge, which connects to the listener at once. The token
// appears in no error text.
boost::asio::awaitable<SessionRoute> connect_relay(signaling::RelayCredentials credentials);

}  // namespace loomview::routes
