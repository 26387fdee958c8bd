/*
 * Builds the double's TLS options from a test authority, and registers a session through the
 * signaling client to give credentials for both roles, which share the URL and session ID and
 * differ in token and role.
 */
#pragma once

// A relay session of the signaling double under TLS for route tests: both roles' credentials.
// The double's certificate is trusted through SSL_CERT_FILE, which the caller sets.

#include "signaling/connection_events.h"
#include "signaling/exchange.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace loomview::routes::testing {

inline loomview::testing::DoubleOptions tls_double_options(const loomview::testing::TestCa& ca) {
  loomview::testing::DoubleOptions o;
  o.tls = loomview::testing::DoubleTls{ca.server_cert, ca.server_key};
  return o;
}

struct RelayPair {
  signaling::RelayCredentials controller;
  signaling::RelayCredentials host;
};

inline RelayPair new_relay_pair(const loomview::testing::SignalingDouble& server) {
  const std::string controller_token(64, 'c'), host_token(64, 'h');
  signaling::SignalingClient control;
  control.address = server.origin();
  // Comes before the first request. The trust variable must be set by now as well, since the
  // registration itself goes over TLS.
  signaling::init_http_client();
  const auto reply = nlohmann::json::parse(signaling::signaling_request(
      control, "POST", "/__double/relay-session",
      nlohmann::json{{"controller", controller_token}, {"host", host_token}}.dump(), std::chrono::seconds(10)));
  // Throws if the reply has no sessionId, so a failed registration stops here and not at a later
  // connection.
  const std::string session = reply.at("sessionId").get<std::string>();
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/api/connections/tunnel";
  return {{url, controller_token, session, "controller"}, {url, host_token, session, "host"}};
}

}  // namespace loomview::routes::testing
