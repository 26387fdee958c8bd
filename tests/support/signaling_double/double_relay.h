#pragma once

// The relay of the signaling double: WSS on /api/connections/tunnel. An upgrade is taken only with
// X-Device-Token, X-Session-ID and X-Session-Role ("controller" or "host") of a known relay
// session (else 401), and only for that role's token, once per role (else 403). The two sides of a
// session are paired by its ID; the binary messages of each reach the other in order, and when
// one side ends the other is closed. Messages over 65,536 bytes end both sides.
//
// Every upgrade request is recorded like any other request; every binary message a side sends is
// recorded as method "BINARY" with its role and session in the header lines and its size.
//
// Faults taken by an upgrade on the tunnel path: silence (no answer), delay (the answer and every
// message this side sends wait ms), close-mid (both sides are cut after the first message of the
// session), oversize (this side receives a binary message of 65,537 bytes), text (it receives a
// text message), ping (it receives a ping; relaying goes on).
//
// POST /__double/relay-cut {} cuts every relay session whose two sides are relaying, there and then
// (both TCP connections closed, no WebSocket close) -> {"cut":N}.
//
// Relay sessions are the connection sessions that may be relayed (the requester as "controller",
// the target as "host", found through `parties`), and those made by the control
// POST /__double/relay-session {"controller":TOKEN,"host":TOKEN} -> {"sessionId":ID}.

#include "tests/support/signaling_double/double_connections.h"
#include "tests/support/signaling_double/double_extension.h"
#include "tests/support/signaling_double/signaling_double.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace loomview::testing {

inline constexpr std::string_view kDoubleTunnelPath = "/api/connections/tunnel";

class DoubleRelay : public DoubleExtension {
 public:
  // Answers the upgrade request on the stream and, once upgraded, relays until either side ends.
  virtual boost::asio::awaitable<void> serve(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                             boost::beast::http::request<boost::beast::http::string_body> request,
                                             std::optional<DoubleFault> fault) = 0;
};

using RelayPartiesLookup = std::function<std::optional<RelayParties>(const std::string& session_id)>;

std::unique_ptr<DoubleRelay> make_double_relay(boost::asio::io_context& io,
                                               std::function<void(RecordedRequest)> record,
                                               RelayPartiesLookup parties);

}  // namespace loomview::testing
