/*
 * Runs start_host_route end to end against a signaling double on local TLS, with a probe that
 * returns a chosen address and synthetic host options. The fixture builds the certificate
 * authority, the relay pair and the run time. A test describes a request, starts it, and gets back
 * either the reported readiness or the error that came first. Later tests then bring a controller
 * in through the relay and expect the host session to finish once that controller has gone.
 */
#include "routes/host_route.h"

#include "controller/controller_session.h"
#include "host/host_session_test_support.h"
#include "routes/route_selection.h"
#include "routes/relay_route.h"
#include "routes/relay_test_session.h"
#include "routes/route_test_rig.h"
#include "routes/route_thread.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "transport/host_identity.h"

#include <gtest/gtest.h>

#include <future>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loomview::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kKey = "access-key-7";
constexpr const char* kProof = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The members depend on their order: the authority is written inside dir, the server uses its
// certificate, and the pair is taken from the server.
class HostRouteTest : public ::testing::Test {
 public:
  TempDir dir;
  loomview::testing::TestCa ca = loomview::testing::make_test_ca(dir.path() / "ca");
  // Set in a member initializer so that the variable is in place before the server exists and
  // before a test body opens a TLS connection.
  bool trusted = setenv("SSL_CERT_FILE", ca.ca.c_str(), 1) == 0;
  loomview::testing::SignalingDouble server{testing::tls_double_options(ca)};
  testing::RelayPair pair = testing::new_relay_pair(server);
  host::test::Runtime rt;
  OneShot stop;

  // The stop is fired first, so that join does not wait on a host session a test has left running.
  ~HostRouteTest() override {
    stop.fire();
    rt.join();
  }

  HostRouteRequest request(bool relay, bool proof, bool tls) {
    HostRouteRequest r;
    if (relay) r.relay = pair.host;
    if (proof) r.direct_proof = kProof;
    if (tls) r.tls = transport::server_config_from_identity(transport::generate_self_signed_identity());
    // Port 0 lets the system pick a free port, so the route listener and the direct listener can
    // both bind this same text without a clash.
    r.bind = "127.0.0.1:0";
    r.password = kKey;
    return r;
  }

  HostRouteHooks hooks(std::optional<std::string> probed) {
    HostRouteHooks h;
    // The probe receives the direct listener's real port and pairs it with the chosen address;
    // without an address it returns none, and no direct offer is made.
    h.probe = [probed](std::uint16_t port) -> std::optional<tcp::endpoint> {
      if (!probed) return std::nullopt;
      return tcp::endpoint(asio::ip::make_address(*probed), port);
    };
    h.options.synthetic = true;
    h.options.width = 64;
    h.options.height = 48;
    h.services.auth.start_host_service = [](bool) { return host_service::start_host_service_client(false); };
    return h;
  }

  // Starts the route; the readiness it reported, or the error it ended with before.
  struct Started {
    std::optional<HostReadiness> ready;
    std::string error;
    std::future<void> done;
  };
  Started start(HostRouteRequest r, HostRouteHooks h) {
    // Shared because std::function needs a copyable callable, and a promise can only be moved.
    auto promise = std::make_shared<std::promise<HostReadiness>>();
    auto reported = promise->get_future();
    Started s;
    s.done = rt.spawn(start_host_route(
        std::move(r), [promise](const HostReadiness& ready) { promise->set_value(ready); }, stop, std::move(h)));
    // Waits on two outcomes at once: a route that fails never calls the sink, so waiting for
    // readiness alone would hang.
    while (reported.wait_for(10ms) != std::future_status::ready) {
      if (s.done.wait_for(0s) == std::future_status::ready) {
        // Taking the result here uses up the future, so done cannot be waited on after an error.
        s.error = loomview::testing::error_message_of([&] { s.done.get(); });
        return s;
      }
    }
    s.ready = reported.get();
    return s;
  }
};

TEST_F(HostRouteTest, ReadinessNamesTheLoopbackEndpointAndAnyDirectOffer) {
  struct Case {
    bool relay, proof;
    std::optional<std::string> probed;
    bool offered;
  };
  // An offer needs both a proof and an acceptable address. The second case has no proof, the third
  // no address, and the fourth a link-local address that offer validation refuses. The last has no
  // relay, so the plain listener carries the direct route.
  for (const Case& c : {Case{true, true, "10.77.0.1", true}, Case{true, false, "10.77.0.1", false},
                        Case{true, true, std::nullopt, false}, Case{true, true, "169.254.0.9", false},
                        Case{false, true, "10.77.0.1", true}}) {
    SCOPED_TRACE(c.probed.value_or("no address"));
    pair = testing::new_relay_pair(server);  // a relay role is taken once per session
    auto s = start(request(c.relay, c.proof, true), hooks(c.probed));
    ASSERT_TRUE(s.ready.has_value()) << s.error;
    EXPECT_TRUE(s.ready->endpoint.starts_with("127.0.0.1:"));
    ASSERT_EQ(s.ready->direct.has_value(), c.offered);
    if (c.offered) {
      ASSERT_EQ(s.ready->direct->endpoints.size(), 1u);
      EXPECT_TRUE(s.ready->direct->endpoints[0].starts_with("10.77.0.1:"));
      EXPECT_EQ(s.ready->direct->proof, kProof);
    }
    stop.fire();
    EXPECT_EQ(s.done.wait_for(20s), std::future_status::ready);
    // The old stop has fired, so the next case needs a fresh one or its route would end while
    // opening.
    stop = OneShot();
  }
}

// The TLS check comes after the relay is connected, so this failure also passes through the
// clean-up of a started bridge.
TEST_F(HostRouteTest, ADirectProofWithoutHostTlsFailsBeforeReadiness) {
  auto s = start(request(true, true, false), hooks("10.77.0.1"));
  EXPECT_FALSE(s.ready.has_value());
  EXPECT_EQ(s.error, kDirectNeedsHostTls);
}

TEST_F(HostRouteTest, TheControllerComesThroughTheRelay) {
  auto s = start(request(true, false, false), hooks(std::nullopt));
  ASSERT_TRUE(s.ready.has_value()) << s.error;
  rt.run([&]() -> asio::awaitable<void> {
    SessionRoute controller = co_await connect_relay(pair.controller);
    auto socket = co_await accept_bridge(controller.listener, controller.bridge_source);
    auto c = co_await host::test::TestController::over(std::move(socket), kKey);
    EXPECT_TRUE(c.result.authenticated());
    co_await c.next_packet();
    // Dropping the controller's bridge is what ends the host here; stop is not fired until the
    // fixture goes.
    controller.bridge.abort();
  }());
  // The session is over once the controller's relay end is gone.
  EXPECT_EQ(s.done.wait_for(30s), std::future_status::ready);
}

// Both workers' halves over the relay: route selection and the local bridge on one side, the host
// route and the host worker session on the other, a headless controller in between.
void reach_the_host_through_route_selection(HostRouteTest& t) {
  // An ASSERT that fails in this helper returns from the helper only, so the calling test still
  // runs its remaining lines.
  auto s = t.start(t.request(true, false, false), t.hooks(std::nullopt));
  ASSERT_TRUE(s.ready.has_value()) << s.error;
  RouteSelection selection;
  selection.relay = t.pair.controller;
  selection.root = t.dir.path() / "data";
  selection.session_id = t.pair.controller.session_id;
  auto selected = t.rt.run(select_session_route(std::move(selection), OneShot()));
  controller::ControllerOptions options;
  options.address = selected.endpoint;
  options.local_address = selected.controller_source;
  options.password = kKey;
  options.headless = true;
  options.max_frames = 3;
  EXPECT_NO_THROW(t.rt.run(controller::run_controller(std::move(options))));
  selected.abort();
  EXPECT_EQ(s.done.wait_for(30s), std::future_status::ready);
}

TEST_F(HostRouteTest, AHeadlessControllerReachesTheHostThroughRouteSelection) {
  reach_the_host_through_route_selection(*this);
}

// As the workers run it: both routes opened on the route thread, the relay's listener handed to
// the session's run time, the sessions on theirs.
TEST_F(HostRouteTest, OnTheRouteThreadTheControllerStillReachesTheHost) {
  RouteThread route_thread;
  ASSERT_TRUE(route_thread_executor().has_value());
  reach_the_host_through_route_selection(*this);
  // route_thread is a local, destroyed before the fixture's destructor runs, so the work on rt is
  // stopped and joined while that thread still exists.
  stop.fire();
  rt.join();
}

}  // namespace
}  // namespace loomview::routes
