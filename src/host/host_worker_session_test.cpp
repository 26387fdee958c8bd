/*
 * Runs approved-controller sessions over loopback TCP, with and without TLS, through time-outs,
 * wrong passwords, stops and peer filtering. A WorkerRig owns the run time, the listener and the
 * stop signal; session() hands the listener over and start() spawns the session on the rig's
 * threads. The test then plays the controller and reads the outcome as text through error_of. A
 * refused connection after that shows that the coroutine owning the listener has finished.
 */
#include "host/host_worker_session.h"

#include "common/log.h"
#include "controller/controller_session.h"
#include "host/host_session_test_support.h"
#include "transport/host_identity.h"

#include <gtest/gtest.h>

#include <thread>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Runtime;
using test::TestController;

constexpr const char* kKey = "access-key-1";

// One second per wait keeps the time-out tests quick; a test that must not time out sets longer
// ones.
HostWorkerOptions short_options() {
  HostWorkerOptions o;
  o.controller_wait = 1s;
  o.verification = 1s;
  o.synthetic = true;
  o.width = 64;
  o.height = 48;
  return o;
}

HostSessionServices test_services() {
  HostSessionServices services = HostSessionServices::defaults();
  services.auth.start_host_service = [](bool) { return host_service::start_host_service_client(false); };
  return services;
}

// rt is declared first, so it is destroyed last: the listener is bound to its io_context.
struct WorkerRig {
  Runtime rt;
  log::Capture logs;
  tcp::acceptor listener{rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Port 0 above lets the system pick a free port. It is read now because session() moves the
  // listener away.
  std::uint16_t port = listener.local_endpoint().port();
  std::vector<std::uint8_t> cert;
  transport::ServerConfig tls;
  OneShot stop;

  explicit WorkerRig(bool with_tls) {
    if (with_tls) {
      const auto identity = transport::generate_self_signed_identity();
      cert = identity.cert_der;
      tls = transport::server_config_from_identity(identity);
    }
  }
  // Stop comes first because join waits for all coroutines, and a session still accepting would
  // hold it up. Joining before the members go keeps coroutines from outliving the log capture.
  ~WorkerRig() {
    stop.fire();
    rt.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // Call it once per rig, since the listener moves into the result.
  HostWorkerSession session(bool attended_once = true, std::optional<tcp::endpoint> source = std::nullopt) {
    return HostWorkerSession{ApprovedController{std::move(listener), source, kKey, {}, std::nullopt, tls},
                             attended_once};
  }
  std::future<void> start(HostWorkerSession s) {
    return rt.spawn(run_host_worker_session(std::move(s), stop, short_options(), test_services()));
  }

  controller::ControllerOptions controller(std::string password, std::uint64_t frames) const {
    controller::ControllerOptions o;
    o.address = address();
    if (!cert.empty()) o.tls = transport::client_config_for_host(cert);
    o.password = std::move(password);
    o.headless = true;
    o.max_frames = frames;
    return o;
  }
};

// A blocking connection from the test's thread; false when refused.
bool connects(asio::io_context& io, std::uint16_t port, tcp::socket* keep = nullptr) {
  // Success means that the system queued the connection on the listener, not that the session has
  // accepted it. Without keep, the socket closes again on return.
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec && keep) *keep = std::move(s);
  return !ec;
}

// Consumes the future, so call it once for each. After 30 seconds a hang becomes a text that fails
// the comparison.
std::string error_of(std::future<void>& f) {
  if (f.wait_for(30s) != std::future_status::ready) return "(still running)";
  try {
    f.get();
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(success)";
}

TEST(HostWorkerSession, WaitsAreLabelledAndEndTheBranch) {
  {
    WorkerRig rig(true);
    auto done = rig.start(rig.session());
    EXPECT_EQ(error_of(done), "Waiting for approved controller timed out");
  }
  {
    // A client that connects over TCP and says nothing; a second one is never taken.
    WorkerRig rig(true);
    auto done = rig.start(rig.session());
    // Stays open to the end of the block: closing it early would end the handshake with an error
    // other than the time-out.
    tcp::socket silent(rig.rt.io());
    ASSERT_TRUE(connects(rig.rt.io(), rig.port, &silent));
    EXPECT_EQ(error_of(done), "Verifying encrypted controller connection timed out");
    EXPECT_FALSE(connects(rig.rt.io(), rig.port));  // the listener is gone
    EXPECT_FALSE(rig.logs.contains("Incoming connection"));
  }
}

TEST(HostWorkerSession, OneSessionThenTheListenerCloses) {
  for (const bool tls : {false, true}) {
    WorkerRig rig(tls);
    auto done = rig.start(rig.session());
    EXPECT_NO_THROW(rig.rt.run(controller::run_controller(rig.controller(kKey, 3))));
    // Waiting for the outcome first makes the refusal below certain, as the listener goes with the
    // finished coroutine.
    EXPECT_EQ(error_of(done), "(success)");
    EXPECT_TRUE(rig.logs.contains("Host session with 127.0.0.1 concluded"));
    EXPECT_FALSE(connects(rig.rt.io(), rig.port));
  }
}

TEST(HostWorkerSession, AWrongKeyEndsTheBranchWithoutASecondTry) {
  WorkerRig rig(false);
  const auto address = rig.address();
  auto done = rig.start(rig.session());
  auto c = rig.rt.run(TestController::connect(address, "wrong"));
  EXPECT_FALSE(c.result.authenticated());
  EXPECT_EQ(error_of(done), "Client 127.0.0.1 authentication failed");
  EXPECT_FALSE(connects(rig.rt.io(), rig.port));
}

TEST(HostWorkerSession, StopEndsTheBranchWithSuccess) {
  {
    // While waiting: at once, without a time-out.
    WorkerRig rig(false);
    HostWorkerSession s = rig.session();
    // The session may not be accepting yet when stop fires on the next line; that too must count
    // as success.
    auto done = rig.rt.spawn(run_host_worker_session(std::move(s), rig.stop, HostWorkerOptions{}, test_services()));
    rig.stop.fire();
    EXPECT_EQ(error_of(done), "(success)");
  }
  {
    // During a session: no concluding line.
    WorkerRig rig(false);
    auto done = rig.start(rig.session());
    auto c = rig.rt.run(TestController::connect(rig.address(), kKey));
    ASSERT_TRUE(c.result.authenticated());
    // A received packet proves that the session is streaming, so the stop lands in the middle of
    // it.
    rig.rt.run(c.next_packet());
    rig.stop.fire();
    EXPECT_EQ(error_of(done), "(success)");
    EXPECT_FALSE(rig.logs.contains("concluded"));
  }
}

TEST(HostWorkerSession, StopDuringTheTlsStepEndsTheBranchAtOnce) {
  // The stop lands at another moment of the accept and the handshake each round; one that found
  // nothing to cancel would wait out the hour of both steps, and the round would not finish.
  HostWorkerOptions waits = short_options();
  waits.controller_wait = std::chrono::hours(1);
  waits.verification = std::chrono::hours(1);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    WorkerRig rig(true);
    auto done = rig.rt.spawn(run_host_worker_session(rig.session(), rig.stop, waits, test_services()));
    tcp::socket silent(rig.rt.io());
    ASSERT_TRUE(connects(rig.rt.io(), rig.port, &silent));
    // Even rounds stop right after the connect; odd ones first sleep 50 µs times the round, from
    // 50 µs in round 1 to 1950 µs in round 39.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    rig.stop.fire();
    ASSERT_EQ(error_of(done), "(success)");
  }
}

TEST(HostWorkerSession, WithABridgeSourceOnlyThatPeerIsTaken) {
  WorkerRig rig(false);
  const auto port = rig.port;
  tcp::socket bridge(rig.rt.io());
  bridge.open(tcp::v4());
  // Bound before the session starts so that its port is known. The peer check compares address and
  // port, which tells it from the stranger, also on 127.0.0.1.
  bridge.bind({asio::ip::make_address("127.0.0.1"), 0});
  auto done = rig.start(rig.session(true, bridge.local_endpoint()));
  // The captures live in the lambda object, which lasts until the end of this statement; run waits
  // for the coroutine within it.
  rig.rt.run([&]() -> asio::awaitable<void> {
    // A stranger on the loopback listener is closed before it hears a byte.
    auto stranger = transport::make_tcp_stream(co_await test::connect_from("127.0.0.1", port));
    std::array<std::uint8_t, 1> byte{};
    EXPECT_TRUE(co_await stranger->read_exact(asio::buffer(byte)));
    co_await bridge.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto c = co_await TestController::over(std::move(bridge), kKey);
    EXPECT_TRUE(c.result.authenticated());
    co_await c.next_packet();
  }());
  rig.stop.fire();
  EXPECT_EQ(error_of(done), "(success)");
}

TEST(HostWorkerSession, NotAttendedOnceServesControllersLikeTheHost) {
  WorkerRig rig(false);
  auto done = rig.start(rig.session(false));
  auto a = rig.rt.spawn(controller::run_controller(rig.controller(kKey, 10)));
  auto b = rig.rt.spawn(controller::run_controller(rig.controller(kKey, 10)));
  EXPECT_EQ(error_of(a), "(success)");
  EXPECT_EQ(error_of(b), "(success)");
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);  // still accepting
  EXPECT_EQ(rig.logs.count_containing("Incoming connection from 127.0.0.1:"), 2u);
  // This mode goes on after its controllers have left, so the stop is what ends it.
  rig.stop.fire();
  EXPECT_EQ(error_of(done), "(success)");
}

}  // namespace
}  // namespace loomview::host
