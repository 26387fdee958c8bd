#include "host/run_host.h"

#include "common/log.h"
#include "controller/controller_session.h"
#include "host/host_session_test_support.h"
#include "transport/host_identity.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Runtime;
using test::TestController;

constexpr const char* kSecret = "s3cret-pass";

// One run_host on a loopback (or given) listener, cancelled at the end of the test.
struct HostRig {
  Runtime rt;
  log::Capture logs;
  // The run's own strand: the cancellation is emitted there, never beside the run on another thread.
  asio::strand<asio::any_io_executor> strand = asio::make_strand(asio::any_io_executor(rt.io().get_executor()));
  asio::cancellation_signal cancel;
  std::promise<std::string> ended;
  std::shared_future<std::string> ended_future = ended.get_future().share();
  std::uint16_t port = 0;
  transport::ServerConfig tls;
  std::vector<std::uint8_t> cert;

  explicit HostRig(bool with_tls = false, std::string bind = "127.0.0.1") {
    if (with_tls) {
      const auto identity = transport::generate_self_signed_identity();
      cert = identity.cert_der;
      tls = transport::server_config_from_identity(identity);
    }
    tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::make_address(bind), 0));
    port = listener.local_endpoint().port();
    HostRunOptions options;
    options.tls = tls;
    options.password = kSecret;
    options.synthetic = true;
    options.width = 64;
    options.height = 48;
    HostSessionServices services = HostSessionServices::defaults();
    services.auth.start_host_service = [](bool) { return host_service::start_host_service_client(false); };
    asio::co_spawn(strand, run_host(std::move(listener), std::move(options), std::move(services)),
                   asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                     std::string text = "(ended without error)";
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       text = x.what();
                     }
                     ended.set_value(text);
                   }));
  }
  // The run is stopped and waited for, and the run time's threads are joined before the signal and
  // the promise go: the run's last steps still use them after it has reported its end.
  ~HostRig() {
    if (ended_future.wait_for(0s) != std::future_status::ready) stop();
    rt.join();
  }
  // Cancels the run on its strand and waits until it has ended.
  void stop() {
    std::promise<void> emitted;
    asio::post(strand, [&] {
      cancel.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    if (ended_future.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "run_host did not end";
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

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

TEST(RunHost, RefusesToStartWithoutAPassword) {
  for (const std::optional<std::string>& password : {std::optional<std::string>{}, std::optional<std::string>("")}) {
    Runtime rt;
    log::Capture logs;
    tcp::acceptor listener(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    HostRunOptions options;
    options.password = password;
    try {
      rt.run(run_host(std::move(listener), options));
      ADD_FAILURE() << "run_host ended without error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), kHostPasswordRequired);
    }
    EXPECT_FALSE(logs.contains("Host listening on"));
  }
}

// Two controllers at once, plain and over TLS; one goes abruptly, the other is still served.
TEST(RunHost, ServesTwoControllersAtOnceAndSurvivesAnAbruptClose) {
  for (const bool tls : {false, true}) {
    HostRig rig(tls);
    rig.rt.run([&]() -> asio::awaitable<void> {
      // The first is a bare controller that stays connected while the headless one runs.
      TestController first;
      if (tls) {
        // The headless controller speaks TLS; the bare one only plain TCP: use two headless ones.
        auto a = rig.rt.spawn(controller::run_controller(rig.controller(kSecret, 20)));
        auto b = rig.rt.spawn(controller::run_controller(rig.controller(kSecret, 20)));
        EXPECT_EQ(a.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(b.wait_for(20s), std::future_status::ready);
        EXPECT_NO_THROW(a.get());
        EXPECT_NO_THROW(b.get());
        co_return;
      }
      first = co_await TestController::connect(rig.address(), kSecret);
      EXPECT_TRUE(first.result.authenticated());
      co_await first.next_packet();
      auto headless = rig.rt.spawn(controller::run_controller(rig.controller(kSecret, 20)));
      co_await first.next_packet();
      first.stream.reset();  // abrupt: no DisconnectSession
      first.writer.reset();
      EXPECT_EQ(headless.wait_for(20s), std::future_status::ready);
      EXPECT_NO_THROW(headless.get());
    }());
    EXPECT_GE(rig.logs.count_containing("Incoming connection from 127.0.0.1:"), 2u);
    EXPECT_EQ(rig.logs.count("Host listening on " + rig.address()), 1u);
    EXPECT_EQ(rig.logs.count("Password authentication enabled (Argon2id)"), 1u);
    EXPECT_FALSE(rig.logs.contains("without TLS"));  // loopback
    EXPECT_NE(rig.ended_future.wait_for(0s), std::future_status::ready);  // still accepting
  }
}

TEST(RunHost, ThreeWrongPasswordsFromOneAddressLockItOut) {
  HostRig rig;
  rig.rt.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto c = co_await TestController::connect(rig.address(), "wrong");
      EXPECT_FALSE(c.result.authenticated());
      EXPECT_EQ(c.result.error_message(), "Invalid password");
    }
    // Locked: the result comes first, without a challenge, even with the right password.
    auto locked = co_await TestController::connect(rig.address(), kSecret);
    EXPECT_FALSE(locked.result.authenticated());
    EXPECT_EQ(locked.result.error_message().rfind("Account temporarily locked due to too many failed attempts. Try again in ", 0),
              0u);
  }());
  EXPECT_TRUE(rig.logs.contains("Session with 127.0.0.1:"));
  EXPECT_TRUE(rig.logs.contains("terminated: Client 127.0.0.1 authentication failed"));
}

TEST(RunHost, ABadTlsHelloIsDroppedAndOthersAreServed) {
  HostRig rig(true);
  rig.rt.run([&]() -> asio::awaitable<void> {
    auto socket = co_await transport::connect_tcp(rig.address());
    auto stream = transport::make_tcp_stream(std::move(socket));
    const std::string junk = "GET / HTTP/1.0\r\n\r\n";
    co_await stream->write_all({asio::buffer(junk), asio::const_buffer()});
    std::array<std::uint8_t, 1> byte{};
    co_await stream->read_exact(asio::buffer(byte));  // closed (or an alert) either way
    co_await controller::run_controller(rig.controller(kSecret, 3));
  }());
  EXPECT_TRUE(rig.logs.contains("TLS handshake rejected or timed out for 127.0.0.1:"));
}

// Whether the host has closed the stream (it has sent everything it would: a challenge, read
// before, is all a waiting connection gets).
asio::awaitable<bool> closed_by_host(transport::ByteStream& s) {
  try {
    co_await transport::run_timed_step("Reading", 10s, transport::read_message(s));
  } catch (const Error& e) {
    co_return std::string_view(e.what()).find("timed out") == std::string_view::npos;
  }
  co_return false;
}

// With every place for connections waiting to authenticate taken, a new one takes the place of
// the one that has waited longest among those of the address holding the most places.
TEST(RunHost, ANewConnectionTakesThePlaceOfTheLongestWaiting) {
  HostRig rig;
  rig.rt.run([&]() -> asio::awaitable<void> {
    auto silent_from = [&](std::string address) -> asio::awaitable<transport::StreamPtr> {
      auto s = transport::make_tcp_stream(co_await test::connect_from(address, rig.port));
      auto challenge = co_await transport::read_message(*s);
      EXPECT_TRUE(challenge.has_auth_challenge());
      co_return s;
    };
    // Sixteen silent peers, each from an address of its own: the oldest makes room for a newcomer.
    std::vector<transport::StreamPtr> silent;
    for (std::size_t i = 0; i < kMaxUnauthenticatedConnections; ++i) {
      silent.push_back(co_await silent_from("127.0.0." + std::to_string(10 + i)));
    }
    auto newcomer = co_await silent_from("127.0.0.40");
    EXPECT_TRUE(co_await closed_by_host(*silent.front()));
    silent.erase(silent.begin());

    // An address that now holds four of them gives up its oldest for the next newcomer, although
    // fifteen others have waited longer.
    silent.erase(silent.begin(), silent.begin() + 4);
    auto given_back = [&] {
      for (int i = 11; i <= 14; ++i) {
        if (!rig.logs.contains("Session with 127.0.0." + std::to_string(i) + ":")) return false;
      }
      return true;
    };
    for (int i = 0; i < 1000 && !given_back(); ++i) co_await test::sleep_for(10ms);
    EXPECT_TRUE(given_back());
    std::vector<transport::StreamPtr> crowd;
    for (int i = 0; i < 4; ++i) crowd.push_back(co_await silent_from("127.0.0.50"));
    auto second = co_await silent_from("127.0.0.41");
    EXPECT_TRUE(co_await closed_by_host(*crowd.front()));
    // The rightful controller gets in all the same.
    auto c = co_await TestController::connect(rig.address(), kSecret);
    EXPECT_TRUE(c.result.authenticated());
    silent.clear();
    crowd.clear();
  }());
  EXPECT_TRUE(rig.logs.contains("Closing connection from 127.0.0.10:"));
  EXPECT_TRUE(rig.logs.contains("Closing connection from 127.0.0.50:"));
  EXPECT_EQ(rig.logs.count_containing("Refusing connection"), 0u);
}

// Forty connections from one address that never start their TLS handshake: four wait, the rest
// are closed at once and logged once; other addresses are still served meanwhile.
TEST(RunHost, CapsWaitingConnectionsPerAddressAndLogsOnce) {
  HostRig rig(true);
  constexpr int kHolders = 40;
  std::vector<int> fds;
  for (int i = 0; i < kHolders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(rig.port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  // A refused connection reads as closed; a waiting one stays open until its handshake deadline.
  std::set<int> closed;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (closed.size() < kHolders - kMaxUnauthenticatedPerAddress && std::chrono::steady_clock::now() < until) {
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char byte = 0;
      if (!closed.contains(fd) && ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) closed.insert(fd);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(closed.size(), kHolders - kMaxUnauthenticatedPerAddress);
  rig.rt.run(controller::run_controller(rig.controller(kSecret, 3)));
  EXPECT_EQ(rig.logs.count_containing("Refusing connection from 127.0.0.3:"), 1u);
  EXPECT_TRUE(rig.logs.contains("4 connections from 127.0.0.3 are already waiting to authenticate"));
  for (int fd : fds) ::close(fd);
}

TEST(PerAddressLogGate, OnceAMinutePerAddressWithinABoundedMemory) {
  FakeClock clock;
  PerAddressLogGate gate(clock);
  EXPECT_TRUE(gate.allow("10.0.0.1"));
  EXPECT_FALSE(gate.allow("10.0.0.1"));
  clock.advance(59s);
  EXPECT_FALSE(gate.allow("10.0.0.1"));
  EXPECT_TRUE(gate.allow("10.0.0.2"));
  clock.advance(1s);
  EXPECT_TRUE(gate.allow("10.0.0.1"));
  EXPECT_FALSE(gate.allow("10.0.0.1"));
  // Full of addresses seen within the minute: a new one waits until older ones have aged out.
  for (std::size_t i = 2; i < PerAddressLogGate::kMaxAddresses; ++i) {
    EXPECT_TRUE(gate.allow("10.1.0." + std::to_string(i)));
  }
  EXPECT_FALSE(gate.allow("10.2.0.1"));
  clock.advance(59s);  // 10.0.0.2 was let through 60 s ago, the others 59 s ago
  EXPECT_TRUE(gate.allow("10.2.0.1"));
  EXPECT_FALSE(gate.allow("10.2.0.2"));
}

// One line a minute per address; the next one let through tells how many were held back, less
// those written after all.
TEST(CountingLogGate, OnceAMinuteWithTheCountHeldBack) {
  FakeClock clock;
  CountingLogGate gate(clock);
  EXPECT_EQ(gate.pass("10.0.0.1"), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gate.pass("10.0.0.1"), std::nullopt);
  EXPECT_EQ(gate.pass("10.0.0.2"), 0u);
  gate.uncount("10.0.0.1");
  clock.advance(59s);
  EXPECT_EQ(gate.pass("10.0.0.1"), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(gate.pass("10.0.0.1"), 5u);  // six held back, one of them written after all
  EXPECT_EQ(gate.pass("10.0.0.1"), std::nullopt);
  EXPECT_EQ(gate.pass("10.0.0.2"), 0u);
  // Full of addresses seen within the minute: a new one is held back, uncounted.
  for (std::size_t i = 3; i <= CountingLogGate::kMaxAddresses; ++i) {
    EXPECT_EQ(gate.pass("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)), 0u);
  }
  EXPECT_EQ(gate.pass("10.2.0.1"), std::nullopt);
  clock.advance(60s);
  EXPECT_EQ(gate.pass("10.2.0.1"), 0u);
}

TEST(RunHost, WarnsOnceWhenListeningBeyondLoopbackWithoutTls) {
  HostRig rig(false, "0.0.0.0");
  // The warning follows the listening line; hashing the password first may take a while.
  const std::string warning = "without TLS: the password and the session cross the network unencrypted";
  for (int i = 0; i < 3000 && !rig.logs.contains("Password authentication enabled"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 300 && !rig.logs.contains(warning); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.logs.count_containing(warning), 1u);
}

TEST(RunHost, WhenAcceptingEndsEverySessionIsCancelled) {
  HostRig rig;
  rig.rt.run([&]() -> asio::awaitable<void> {
    auto c = co_await TestController::connect(rig.address(), kSecret);
    EXPECT_TRUE(c.result.authenticated());
    co_await c.next_packet();
    rig.stop();
    EXPECT_EQ(rig.ended_future.wait_for(0s), std::future_status::ready);
    bool closed = false;
    try {
      for (int i = 0; i < 1000; ++i) co_await c.next_packet();
    } catch (const Error&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }());
  EXPECT_NE(rig.ended_future.get(), "(ended without error)");
}

}  // namespace
}  // namespace loomview::host
