// Route selection with a direct offer. An offer may not name a loopback address, so these run only
// inside the network namespace that tests/support/netns/netns_run.sh makes (10.77.0.1 is this
// side's address there), one process per test: the route label is set once per process.
#include "routes/direct_route.h"
#include "routes/relay_test_session.h"
#include "routes/route_selection.h"
#include "routes/route_test_rig.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "transport/host_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loomview::testing::TempDir;
using testing::RunTime;

// Goes both into the host's route inputs and into the offer, so the two ends agree on it.
constexpr const char* kProof = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty has to check for existence itself.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DirectSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip keeps the test body from running, but the fixture's members are already constructed
    // by then, so the double and the relay session are made even for a skipped test.
    if (const char* inside = std::getenv("LOOMVIEW_NETNS_A"); inside == nullptr || std::string(inside) != "1") {
      GTEST_SKIP() << "runs inside the namespaces of tests/support/netns/netns_run.sh";
    }
  }

  // The members depend on their order: the authority is written under dir, and the double needs
  // its certificate.
  TempDir dir;
  loomview::testing::TestCa ca = loomview::testing::make_test_ca(dir.path() / "ca");
  // A member only so that setenv runs between making the authority and new_relay_pair, whose
  // request has to trust that authority.
  bool trusted = setenv("SSL_CERT_FILE", ca.ca.c_str(), 1) == 0;
  loomview::testing::SignalingDouble server{testing::tls_double_options(ca)};
  testing::RelayPair pair = testing::new_relay_pair(server);
  RunTime rt;
  transport::SelfSignedIdentity host_identity = transport::generate_self_signed_identity();

  // The host's direct listener on this namespace's address, behind its route task.
  HostRouteTask start_direct_host(tcp::acceptor& session, std::uint16_t& port) {
    tcp::acceptor direct(rt.io(), tcp::endpoint(asio::ip::make_address("10.77.0.1"), 0));
    // Port 0 lets the system choose, so the number is read back here, before the acceptor is moved
    // into the inputs.
    port = direct.local_endpoint().port();
    HostRouteInputs inputs{std::move(direct), bind_loopback_listener(rt.executor()), std::nullopt, kProof,
                           transport::server_config_from_identity(host_identity), listener_address(session)};
    return spawn_host_route_task(rt.executor(), std::move(inputs));
  }

  RouteSelection selection(std::vector<std::string> endpoints, const std::vector<std::uint8_t>& pinned) {
    const auto cert = dir.path() / "pinned.der";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before selection can read it.
    std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(pinned.data()),
                                                static_cast<std::streamsize>(pinned.size()));
    RouteSelection s;
    s.relay = pair.controller;
    s.direct = signaling::DirectOffer{std::move(endpoints), kProof};
    // Only the path is set and certificate_der stays empty, so connect_session_route takes the
    // branch that reads the pinned certificate from the file.
    s.certificate = cert;
    s.root = dir.path() / "data";
    s.session_id = "s-direct";
    return s;
  }

  // Tells whether the controller role ever reached the relay. Entries whose method is BINARY are
  // passed over, and the role header separates a controller's upgrade from a host's.
  bool controller_upgraded() const {
    for (const auto& r : server.requests()) {
      if (!r.target.starts_with("/api/connections/tunnel") || r.method == "BINARY") continue;
      for (const auto& h : r.header_lines) {
        if (h == "X-Session-Role: controller") return true;
      }
    }
    return false;
  }

  std::string log_text() const { return read_text(dir.path() / "data" / "logs" / "client.log"); }
};

TEST_F(DirectSelection, AWorkingOfferIsUsedWithoutTheRelay) {
  tcp::acceptor session = bind_loopback_listener(rt.executor());
  std::uint16_t port = 0;
  HostRouteTask host = start_direct_host(session, port);
  auto selected = rt.run(select_session_route(
      selection({"10.77.0.1:" + std::to_string(port)}, host_identity.cert_der), OneShot()));
  EXPECT_EQ(route_label(), std::string(kDirectRouteLabel));
  EXPECT_EQ(log_text(), "session s-direct: selected direct TLS\n");
  EXPECT_FALSE(controller_upgraded());

  // The controller's bytes reach the host session through both bridges.
  tcp::socket controller(rt.io());
  controller.open(tcp::v4());
  controller.set_option(tcp::socket::reuse_address(true));
  // The local bridge accepts no peer but this address. Selection bound it once and closed it
  // again, so the test binds it anew, with address reuse set first.
  controller.bind(selected.controller_source);
  controller.connect({asio::ip::make_address("127.0.0.1"),
                      static_cast<std::uint16_t>(std::stoi(selected.endpoint.substr(selected.endpoint.rfind(':') + 1)))});
  // Accepts only the host route task's own source address, the same way the bridges check their
  // peers.
  tcp::socket at_host = rt.run(accept_bridge(session, host.source));
  const std::string up = testing::random_bytes(200'000, 3);
  auto writer = testing::write_then_end(controller, up, false);
  EXPECT_EQ(testing::sha256(testing::read_exactly(at_host, up.size())), testing::sha256(up));
  writer.join();
  selected.abort();
  host.task.abort();
}

TEST_F(DirectSelection, UnreachableCandidatesFallBackToTheRelay) {
  // Nobody answers for these two on the link: the shared 3 s run out, then the relay is used.
  auto selected = rt.run(select_session_route(selection({"10.77.0.9:4000", "10.77.0.10:4000"}, host_identity.cert_der),
                                              OneShot()));
  EXPECT_EQ(route_label(), std::string(kRelayRouteLabel));
  EXPECT_EQ(log_text(), "session s-direct: selected AWS relay\n");
  // Shows that the relay was really contacted, which the label and the log line alone would not
  // prove.
  EXPECT_TRUE(controller_upgraded());
  selected.abort();
}

TEST_F(DirectSelection, AnotherHostCertificateFailsWithoutTryingTheRelay) {
  tcp::acceptor session = bind_loopback_listener(rt.executor());
  std::uint16_t port = 0;
  HostRouteTask host = start_direct_host(session, port);
  // The offer is reachable but pins a certificate that the host does not hold, so the direct route
  // throws. Only an empty result would lead on to the relay.
  const auto other = transport::generate_self_signed_identity();
  EXPECT_EQ(loomview::testing::error_message_of([&] {
              rt.run(select_session_route(selection({"10.77.0.1:" + std::to_string(port)}, other.cert_der), OneShot()));
            }),
            kDirectIdentityFailed);
  // Label and log line are written after a route is made, and the exception leaves before both.
  EXPECT_FALSE(route_label().has_value());
  EXPECT_FALSE(controller_upgraded());
  // Checks for the file itself, since log_text() would return the same empty string for a missing
  // log and an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "logs" / "client.log"));
  host.task.abort();
}

}  // namespace
}  // namespace loomview::routes
