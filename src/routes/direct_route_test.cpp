/*
 * Runs the direct route end to end over loopback sockets, with a real host task on one side and
 * the controller functions on the other. DirectTest creates one host identity and derives both TLS
 * configurations from it; start_host then spawns the task and keeps the session listener it will
 * connect to. The tests check what each side sees on success, on each kind of failure and when the
 * other route wins. The last test covers accept_bridge by itself.
 */
#include "routes/direct_route.h"

#include "routes/route_test_rig.h"
#include "tests/support/temp_dir.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loomview::testing::TempDir;
using testing::RunTime;

// 32 + 32 characters make the 64 of kProofBytes; with another length proof_matches would refuse
// even the right proof.
const std::string kProof = std::string(32, 'a') + std::string(32, 'B');

// Binds to get a port that was free a moment ago, then closes it, so that a connect there is
// refused.
tcp::endpoint closed_loopback_port(RunTime& rt) {
  tcp::acceptor a = bind_loopback_listener(rt.executor());
  const tcp::endpoint at = a.local_endpoint();
  a.close();
  return at;
}

// A host with its direct listener, an unused other route and the session listener.
class DirectTest : public ::testing::Test {
 protected:
  // The client pins the certificate of this same identity, so handshakes succeed unless a test
  // brings another one. cert_ is kept for writing a certificate file.
  DirectTest() {
    const auto identity = transport::load_or_create_host_identity(dir_.path() / "host");
    server_ = transport::server_config_from_identity(identity);
    cert_ = identity.cert_der;
    client_ = transport::client_config_for_host(cert_);
  }

  struct Host {
    tcp::endpoint direct;
    tcp::endpoint other;
    // Has to stay open as long as the host task may connect to it.
    tcp::acceptor session;
    HostRouteTask task;
  };

  Host start_host(std::chrono::steady_clock::duration wait = RouteTimings::host_peer_wait) {
    // No source is given for the other listener, so any peer may connect there. The empty session
    // address is filled in below, before the inputs are handed over.
    HostRouteInputs in{bind_loopback_listener(rt_.executor()), bind_loopback_listener(rt_.executor()), std::nullopt,
                       kProof, server_, {}};
    tcp::acceptor session = bind_loopback_listener(rt_.executor());
    in.session_address = session.local_endpoint();
    // Both addresses are read before the listeners move into the task.
    const tcp::endpoint direct = in.direct_listener.local_endpoint();
    const tcp::endpoint other = in.other_listener.local_endpoint();
    HostRouteTask task = spawn_host_route_task(rt_.executor(), std::move(in), wait);
    return Host{direct, other, std::move(session), std::move(task)};
  }

  tcp::socket session_end(Host& host) { return rt_.run(accept_bridge(host.session, host.task.source)); }

  // Enters below commit_direct_route, whose offer check turns down a loopback endpoint like the
  // one in OfferChecksComeFirst.
  std::optional<SessionRoute> commit(std::vector<tcp::endpoint> candidates, std::string proof = kProof) {
    return rt_.run(commit_direct_candidates(std::move(candidates), client_, std::move(proof)));
  }

  TempDir dir_;
  transport::ServerConfig server_;
  std::vector<std::uint8_t> cert_;
  transport::ClientConfig client_;
  RunTime rt_;
};

TEST_F(DirectTest, CarriesBytesBothWaysWithHalfClose) {
  Host host = start_host();
  // The first candidate is refused, so a route here also shows that the loop goes on to the
  // second.
  std::optional<SessionRoute> route = commit({closed_loopback_port(rt_), host.direct});
  ASSERT_TRUE(route);
  tcp::socket controller = testing::take_route(rt_, *route);
  tcp::socket session = session_end(host);

  // 1 << 20 is 1,048,576 bytes each way. Writing on a thread of its own lets this one read
  // meanwhile; otherwise a full socket buffer could block both.
  const std::string there = testing::random_bytes(1 << 20, 1);
  const std::string back = testing::random_bytes(1 << 20, 2);
  // The controller finishes sending first; the host side still answers after it saw the end.
  std::thread writer = testing::write_then_end(controller, there);
  EXPECT_EQ(testing::sha256(testing::read_to_end(session)), testing::sha256(there));
  writer.join();
  std::thread answer = testing::write_then_end(session, back);
  EXPECT_EQ(testing::sha256(testing::read_to_end(controller)), testing::sha256(back));
  answer.join();
  route->bridge.abort();
  host.task.task.abort();
}

// One host serves every step, so each failure also checks that the listener still accepts
// afterwards.
TEST_F(DirectTest, IdentityAndProofFailuresAreErrorsAndTheHostGoesOn) {
  Host host = start_host();
  // Another host's certificate.
  TempDir other;
  const auto stranger = transport::load_or_create_host_identity(other.path());
  try {
    rt_.run(commit_direct_candidates({host.direct}, transport::client_config_for_host(stranger.cert_der), kProof));
    ADD_FAILURE() << "committed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Direct peer identity verification failed");
  }
  // A wrong proof: the host closes without a word.
  try {
    // The length is right, so it is the comparison that fails. With no answer byte sent, the
    // controller reports a failed proof and not a rejected one.
    commit({host.direct}, std::string(64, 'f'));
    ADD_FAILURE() << "committed";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Direct route proof failed");
    // The cause is kept behind the message; its text depends on how the connection ended, so the
    // prefix is enough.
    EXPECT_THAT(e.chain(), ::testing::StartsWith("Direct route proof failed: "));
  }
  // The right proof, then a byte other than the commit: closed, never bridged.
  {
    // Called directly because it stops before the commit, which commit_direct_candidates would
    // write correctly.
    auto stream = rt_.run(connect_direct_route(host.direct, client_, kProof));
    ASSERT_TRUE(stream);
    const char wrong = 'x';
    asio::write(*stream, asio::buffer(&wrong, 1));
    char byte;
    boost::system::error_code ec;
    // Blocks until the host closes its end; an error instead of a byte is the expected result.
    asio::read(*stream, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
  }
  // Still accepting: the right proof and commit get through to the session.
  std::optional<SessionRoute> route = commit({host.direct});
  ASSERT_TRUE(route);
  tcp::socket controller = testing::take_route(rt_, *route);
  tcp::socket session = session_end(host);
  asio::write(controller, asio::buffer(std::string("hello")));
  EXPECT_EQ(testing::read_exactly(session, 5), "hello");
  // The proof replayed after the commit finds the listener closed.
  EXPECT_FALSE(commit({host.direct}));
  route->bridge.abort();
  host.task.task.abort();
}

TEST_F(DirectTest, UnusableCandidatesGiveNoRoute) {
  // Nothing listens.
  EXPECT_FALSE(commit({closed_loopback_port(rt_)}));
  // A peer that takes TCP but never answers TLS uses up the shared deadline; the next candidate is
  // never tried.
  tcp::acceptor mute = bind_loopback_listener(rt_.executor());
  Host host = start_host();
  // The second candidate would work, so an empty result shows that the first one used up the time.
  EXPECT_FALSE(commit({mute.local_endpoint(), host.direct}));
  host.task.task.abort();
}

TEST_F(DirectTest, EightStuckVerificationsHoldTheNinth) {
  Host host = start_host();
  // Keeps the connections open; closing one would end its verification and free a place.
  std::vector<tcp::socket> stuck;
  for (int i = 0; i < 8; ++i) {
    stuck.emplace_back(rt_.io());
    // Nothing is sent after the connect, so each verification stays in its TLS accept. The test
    // relies on host_verification lasting longer than the controller's deadline.
    stuck.back().connect(host.direct);
  }
  // The ninth waits for a free place longer than the controller's 3 s.
  EXPECT_FALSE(commit({host.direct}));
  host.task.task.abort();
}

TEST_F(DirectTest, TheOtherRouteWinsWithItsFirstByteDeliveredFirst) {
  Host host = start_host();
  tcp::socket relayed(rt_.io());
  relayed.connect(host.other);
  // The host reads 'X' alone to decide the race and writes it before copying the rest, so the
  // session must still get all six characters in order.
  asio::write(relayed, asio::buffer(std::string("Xhello")));
  tcp::socket session = session_end(host);
  EXPECT_EQ(testing::read_exactly(session, 6), "Xhello");
  asio::write(session, asio::buffer(std::string("back")));
  EXPECT_EQ(testing::read_exactly(relayed, 4), "back");
  // The direct listener is closed once the other route won.
  EXPECT_FALSE(commit({host.direct}));
  host.task.task.abort();
}

TEST_F(DirectTest, NoPeerWithinTheWaitEndsTheHostTask) {
  Host host = start_host(std::chrono::milliseconds(200));
  // Returns once the task has ended. Its inputs are then gone and the direct listener with them,
  // so the commit below is refused.
  rt_.run(host.task.task.wait());
  EXPECT_FALSE(commit({host.direct}));
}

TEST_F(DirectTest, OfferChecksComeFirst) {
  // The endpoint is a forbidden one in every case, yet that message is expected just for the case
  // with a readable certificate, because the certificate is dealt with first.
  signaling::DirectOffer offer{{"127.0.0.1:5000"}, kProof};
  const auto cert = dir_.path() / "host.der";
  std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(cert_.data()), cert_.size());
  struct Case {
    std::optional<std::filesystem::path> path;
    std::string message;
  };
  for (const Case& c : {Case{std::nullopt, "Direct mode requires a trusted certificate"},
                        Case{dir_.path() / "missing.der", ""}, Case{cert, "Forbidden direct endpoint"}}) {
    SCOPED_TRACE(c.message);
    try {
      rt_.run(commit_direct_route(offer, c.path));
      ADD_FAILURE() << "committed";
    } catch (const Error& e) {
      // The missing file has no fixed message here; for that case it is enough that an Error is
      // thrown.
      if (!c.message.empty()) EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(SessionRouteTest, AStrangerOnTheListenerIsClosedAndTheBridgeServed) {
  RunTime rt;
  tcp::acceptor listener = bind_loopback_listener(rt.executor());
  tcp::socket stranger(rt.io());
  // Connects before the bridge does, so it is first in the queue and accept_bridge has to get past
  // it.
  stranger.connect(listener.local_endpoint());
  BridgeSocket bridge = bind_bridge_socket(rt.executor());
  bridge.socket.connect(listener.local_endpoint());
  tcp::socket taken = rt.run(accept_bridge(listener, bridge.source));
  EXPECT_EQ(taken.remote_endpoint(), bridge.source);
  // An empty read to the end means the stranger was closed without receiving a byte.
  EXPECT_EQ(testing::read_to_end(stranger), "");
  asio::write(bridge.socket, asio::buffer(std::string("ok")));
  EXPECT_EQ(testing::read_exactly(taken, 2), "ok");
}

}  // namespace
}  // namespace loomview::routes
