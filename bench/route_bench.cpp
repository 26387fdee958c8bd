// route_bench [--mib N] [--rounds R] [--threads T] [--route-threads U]: each route on loopback moves
// N MiB each way at once (64) and plays R rounds of 1 KiB ping-pong (2000), beside a bare TCP
// connection and one bare TLS connection measured in the same run:
//   route_bench tcp_mb_s=.. tls_mb_s=.. direct_mb_s=.. relay_mb_s=.. tcp_rtt_us=.. tls_rtt_us=..
//               direct_rtt_us=.. relay_rtt_us=..
// then the limits: direct >= 0.5x tls, relay >= 0.3x tls, direct_rtt <= tls_rtt + 4x tcp_rtt.
// Every party runs on a run time of its own, as each is a process of its own in use: the two ends
// that talk (a and b; for the bare connections these hold the TCP or TLS ends themselves), with T
// threads each (by default as many as the workers' session run time has), and, for the routes, the
// controller's and the host's route ends, with U threads each (by default 1, as a worker's route
// thread). The relay is the signaling double's, in this process, over TLS with a test authority.
#include "cli/command_line_modes.h"
#include "routes/direct_route.h"
#include "routes/relay_route.h"
#include "routes/route_test_rig.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"
#include "transport/host_identity.h"
#include "transport/tls_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace loomview;
using routes::testing::RunTime;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kPing = 1024;

template <typename S>
asio::awaitable<void> write_all(S& s, const std::string& data) {
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    co_await asio::async_write(s, asio::buffer(data.data() + at, std::min(kChunk, data.size() - at)), asio::use_awaitable);
  }
}

template <typename S>
asio::awaitable<void> read_all(S& s, std::string& into) {
  co_await asio::async_read(s, asio::buffer(into), asio::use_awaitable);
}

template <typename S>
asio::awaitable<void> both_ways(S& s, const std::string& out, std::string& in) {
  co_await (write_all(s, out) && read_all(s, in));
}

template <typename S>
asio::awaitable<void> pinger(S& s, int rounds) {
  std::string ping(kPing, 'p'), got(kPing, '\0');
  for (int i = 0; i < rounds; ++i) {
    co_await asio::async_write(s, asio::buffer(ping), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
  }
}

template <typename S>
asio::awaitable<void> echo(S& s, int rounds) {
  std::string got(kPing, '\0');
  for (int i = 0; i < rounds; ++i) {
    co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(got), asio::use_awaitable);
  }
}

// Runs each end's part on a strand of its own run time and waits for both.
void on_both(RunTime& ra, asio::awaitable<void> at_a, RunTime& rb, asio::awaitable<void> at_b) {
  auto fa = asio::co_spawn(asio::make_strand(ra.io()), std::move(at_a), asio::use_future);
  auto fb = asio::co_spawn(asio::make_strand(rb.io()), std::move(at_b), asio::use_future);
  fa.get();
  fb.get();
}

struct Figures {
  double mb_s = 0;
  double rtt_us = 0;
};

template <typename A, typename B>
Figures measure(RunTime& ra, A& a, RunTime& rb, B& b, std::size_t bytes, int rounds) {
  const std::string there = routes::testing::random_bytes(bytes, 1);
  const std::string back = routes::testing::random_bytes(bytes, 2);
  std::string at_a(bytes, '\0'), at_b(bytes, '\0');
  const auto start = Clock::now();
  on_both(ra, both_ways(a, there, at_a), rb, both_ways(b, back, at_b));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (at_b != there || at_a != back) throw Error("bytes differ");
  const auto ping_start = Clock::now();
  on_both(ra, pinger(a, rounds), rb, echo(b, rounds));
  const double ping_us = std::chrono::duration<double, std::micro>(Clock::now() - ping_start).count();
  return {static_cast<double>(bytes) / seconds / 1e6, ping_us / rounds};
}

// A connection whose client end is on ra and whose server end is on rb.
std::pair<tcp::socket, tcp::socket> tcp_pair(RunTime& ra, RunTime& rb) {
  tcp::acceptor a = routes::bind_loopback_listener(rb.executor());
  tcp::socket client(ra.io());
  client.connect(a.local_endpoint());
  tcp::socket server = a.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// The same connection, handed to a party on another run time.
tcp::socket move_to(RunTime& rt, tcp::socket s) {
  const auto protocol = s.local_endpoint().protocol();
  tcp::socket out(rt.io());
  out.assign(protocol, s.release());
  return out;
}

std::string relay_session(std::uint16_t port, const testing::TestCa& ca, const std::string& controller,
                          const std::string& host) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca.ca.string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, tls);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> request{http::verb::post, "/__double/relay-session", 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = nlohmann::json{{"controller", controller}, {"host", host}}.dump();
  request.prepare_payload();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  http::read(stream, buffer, response, ec);
  return nlohmann::json::parse(response.body()).at("sessionId").get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  int rounds = 2000;
  int threads = static_cast<int>(cli::kSessionRuntimeThreads);
  int route_threads = 1;  // a worker's route thread (routes::RouteThread)
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--mib") mib = std::stoul(argv[i + 1]);
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--threads") threads = std::max(1, std::stoi(argv[i + 1]));
    if (arg == "--route-threads") route_threads = std::max(1, std::stoi(argv[i + 1]));
  }
  const std::size_t bytes = mib << 20;
  try {
    RunTime end_a(threads), end_b(threads), controller(route_threads), host(route_threads);
    // Bare TCP.
    auto [ta, tb] = tcp_pair(end_a, end_b);
    const Figures tcp_f = measure(end_a, ta, end_b, tb, bytes, rounds);

    // One bare TLS connection with the pinned host certificate.
    const auto identity = transport::generate_self_signed_identity();
    const auto server = transport::server_config_from_identity(identity);
    const auto client = transport::client_config_for_host(identity.cert_der);
    auto plain = tcp_pair(end_a, end_b);
    auto accept = std::async(std::launch::async, [&] {
      return end_b.run(transport::transport_tls_accept(server, std::move(plain.second)));
    });
    transport::TlsStream tls_client = end_a.run(transport::transport_tls_connect(client, std::move(plain.first)));
    transport::TlsStream tls_server = accept.get();
    const Figures tls_f = measure(end_a, tls_client, end_b, tls_server, bytes, rounds);

    // Direct: the candidate loop against the host's route task; b's session listener is its own.
    const std::string proof(64, 'a');
    tcp::acceptor session = routes::bind_loopback_listener(end_b.executor());
    routes::HostRouteInputs in{routes::bind_loopback_listener(host.executor()),
                               routes::bind_loopback_listener(host.executor()), std::nullopt, proof, server,
                               session.local_endpoint()};
    const tcp::endpoint direct_at = in.direct_listener.local_endpoint();
    routes::HostRouteTask host_task = routes::spawn_host_route_task(host.executor(), std::move(in));
    auto route = controller.run(routes::commit_direct_candidates({direct_at}, client, proof));
    if (!route) throw Error("no direct route");
    tcp::socket da = move_to(end_a, routes::testing::take_route(controller, *route));
    tcp::socket db = end_b.run(routes::accept_bridge(session, host_task.source));
    const Figures direct_f = measure(end_a, da, end_b, db, bytes, rounds);

    // Relay: both sides through the double.
    testing::TempDir dir;
    const testing::TestCa ca = testing::make_test_ca(dir.path());
    setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
    testing::DoubleOptions options;
    options.tls = testing::DoubleTls{ca.server_cert, ca.server_key};
    testing::SignalingDouble relay(options);
    const std::string controller_token(64, 'c'), host_token(64, 'h');
    const std::string sid = relay_session(relay.port(), ca, controller_token, host_token);
    const std::string url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/api/connections/tunnel";
    routes::SessionRoute rc = controller.run(routes::connect_relay({url, controller_token, sid, "controller"}));
    routes::SessionRoute rh = host.run(routes::connect_relay({url, host_token, sid, "host"}));
    tcp::socket ra = move_to(end_a, routes::testing::take_route(controller, rc));
    tcp::socket rb = move_to(end_b, routes::testing::take_route(host, rh));
    const Figures relay_f = measure(end_a, ra, end_b, rb, bytes, rounds);

    std::printf("route_bench tcp_mb_s=%.1f tls_mb_s=%.1f direct_mb_s=%.1f relay_mb_s=%.1f tcp_rtt_us=%.1f "
                "tls_rtt_us=%.1f direct_rtt_us=%.1f relay_rtt_us=%.1f\n",
                tcp_f.mb_s, tls_f.mb_s, direct_f.mb_s, relay_f.mb_s, tcp_f.rtt_us, tls_f.rtt_us, direct_f.rtt_us,
                relay_f.rtt_us);
    const double direct_min = 0.5 * tls_f.mb_s, relay_min = 0.3 * tls_f.mb_s;
    const double rtt_max = tls_f.rtt_us + 4 * tcp_f.rtt_us;
    std::printf("route_bench threads=%d route_threads=%d limits direct_mb_s>=%.1f %s relay_mb_s>=%.1f %s "
                "direct_rtt_us<=%.1f %s\n",
                threads, route_threads, direct_min, direct_f.mb_s >= direct_min ? "met" : "missed", relay_min,
                relay_f.mb_s >= relay_min ? "met" : "missed", rtt_max, direct_f.rtt_us <= rtt_max ? "met" : "missed");
    route->bridge.abort();
    host_task.task.abort();
    rc.bridge.abort();
    rh.bridge.abort();
  } catch (const Error& e) {
    std::fprintf(stderr, "route_bench: %s\n", e.chain().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "route_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
