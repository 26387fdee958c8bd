/*
 * Drives select_session_route against a local signaling double that relays between a controller
 * and a host. One test connects the host's end first, selects the controller's route, then checks
 * the label, the log line and the bytes in both directions. The others hold the relay silent, fire
 * a stop, and expect selection to end without a log. They share one body and differ in whether a
 * RouteThread is alive while it runs.
 */
#include "routes/route_selection.h"

#include "routes/relay_route.h"
#include "routes/route_test_rig.h"
#include "routes/route_thread.h"
#include "tests/support/error_of.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "routes/relay_test_session.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loomview::testing::TempDir;
using testing::RunTime;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RouteSelectionTest : public ::testing::Test {
 public:
  // Declaration order matters here: ca is written under dir, server is built from ca, and pair
  // from server. rt comes last, so its threads are joined before anything they may still use is
  // destroyed.
  TempDir dir;
  loomview::testing::TestCa ca = loomview::testing::make_test_ca(dir.path() / "ca");
  // Before the first request: every TLS client of the test trusts the test authority.
  bool trusted = setenv("SSL_CERT_FILE", ca.ca.c_str(), 1) == 0;
  loomview::testing::SignalingDouble server{testing::tls_double_options(ca)};
  testing::RelayPair pair = testing::new_relay_pair(server);
  RunTime rt;

  RouteSelection selection(std::string session_id) {
    RouteSelection s;
    s.relay = pair.controller;
    s.root = dir.path() / "data";
    s.session_id = std::move(session_id);
    return s;
  }
};

TEST_F(RouteSelectionTest, TheRelayCarriesTheControllerAndIsNamedOnce) {
  // The host's end of the relay.
  SessionRoute host = rt.run(connect_relay(pair.host));
  // The id carries a line break followed by text that looks like a second entry. The log must stay
  // one line, so the expected text has two spaces where \r and \n stood.
  auto selected = rt.run(select_session_route(selection("s-1\r\nsession s-2: selected direct TLS"), OneShot()));
  EXPECT_EQ(route_label(), std::string(kRelayRouteLabel));
  set_route_label(kDirectRouteLabel);
  EXPECT_EQ(route_label(), std::string(kRelayRouteLabel));  // the first value stays
  EXPECT_EQ(read_text(dir.path() / "data" / "logs" / "client.log"),
            "session s-1  session s-2: selected direct TLS: selected AWS relay\n");

  const auto port = static_cast<std::uint16_t>(std::stoi(selected.endpoint.substr(selected.endpoint.rfind(':') + 1)));
  EXPECT_EQ(selected.endpoint, "127.0.0.1:" + std::to_string(port));
  // Another local process on the controller's listener is closed at once.
  tcp::socket stranger(rt.io());
  // This socket gets its port from the system, so its address differs from controller_source.
  // read_to_end returns on an end or an error alike; the empty result shows that no byte arrived
  // first.
  stranger.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_EQ(testing::read_to_end(stranger), "");

  tcp::socket controller(rt.io());
  controller.open(tcp::v4());
  controller.set_option(tcp::socket::reuse_address(true));
  // The listener tells the controller by its source address, so the bind must come before the
  // connect. The reuse option has to be set before the bind to affect it.
  controller.bind(selected.controller_source);
  controller.connect({asio::ip::make_address("127.0.0.1"), port});
  tcp::socket host_end = testing::take_route(rt, host);
  // Both sizes exceed the largest byte limit in RouteTimings, 65,536. Different seeds and lengths
  // keep one direction from passing for the other.
  const std::string up = testing::random_bytes(100'000, 1), down = testing::random_bytes(70'000, 2);
  // The sending halves stay open, so the reads below go by length. The writers hold references to
  // the strings and sockets and must be joined before those go out of scope.
  auto writer = testing::write_then_end(controller, up, false);
  auto back = testing::write_then_end(host_end, down, false);
  EXPECT_EQ(testing::sha256(testing::read_exactly(host_end, up.size())), testing::sha256(up));
  EXPECT_EQ(testing::sha256(testing::read_exactly(controller, down.size())), testing::sha256(down));
  writer.join();
  back.join();
  selected.abort();
  host.bridge.abort();
}

void stop_during_a_silent_relay(RouteSelectionTest& t) {
  auto fault = loomview::testing::parse_fault_option("silence");
  fault.path = "/api/connections/tunnel";
  t.server.add_fault(fault);
  OneShot stop;
  auto selecting = asio::co_spawn(t.rt.io(), select_session_route(t.selection("s-3"), stop), asio::use_future);
  // Stop only once the upgrade request has reached the silent relay.
  for (;;) {
    bool seen = false;
    for (const auto& r : t.server.requests()) seen = seen || r.target.starts_with("/api/connections/tunnel");
    if (seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.fire();
  EXPECT_EQ(loomview::testing::error_message_of([&] { selecting.get(); }), kClosedDuringSelection);
  // Each test has a fresh directory, so a log found here could only come from this selection.
  EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "data" / "logs" / "client.log"));
}

TEST_F(RouteSelectionTest, StopDuringASilentRelayEndsSelectionUnlogged) { stop_during_a_silent_relay(*this); }

// The stop is fired on this thread while selection waits on the route thread.
TEST_F(RouteSelectionTest, OnTheRouteThreadAStopStillEndsSelection) {
  // It must be alive before selection starts, because on_route_thread looks the route thread up
  // when it runs.
  RouteThread route_thread;
  stop_during_a_silent_relay(*this);
}

}  // namespace
}  // namespace loomview::routes
