// route_bench [--mib N] [--rounds R] [--threads T]: each route on loopback moves N MiB each way at
// once (64) and plays R rounds of 1 KiB ping-pong (2000), beside a bare TCP connection and one bare
// TLS connection measured in the same run, all on one run time of T threads (by default as many as
// the workers' session run time has):
//   route_bench tcp_mb_s=.. tls_mb_s=.. direct_mb_s=.. relay_mb_s=.. tcp_rtt_us=.. tls_rtt_us=..
//               direct_rtt_us=.. relay_rtt_us=..
// then the limits: direct >= 0.5x tls, relay >= 0.3x tls, direct_rtt <= tls_rtt + 4x tcp_rtt.
// The relay is the signaling double's, in this process, over TLS with a test authority.
#include "cli/command_line_modes.h"
#include "common/spawn.h"
#include "routes/direct_route.h"
#include "routes/relay_route.h"
#include "routes/route_test_rig.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"
#include "transport/host_identity.h"
#include "transport/tls_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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

template <typename A, typename B>
asio::awaitable<void> exchange(A& a, B& b, const std::string& there, const std::string& back, std::string& at_a,
                               std::string& at_b) {
  auto ex = co_await asio::this_coro::executor;
  co_await (run_on_strand(asio::make_strand(ex), both_ways(a, there, at_a)) &&
            run_on_strand(asio::make_strand(ex), both_ways(b, back, at_b)));
}

template <typename A, typename B>
asio::awaitable<void> ping_pong(A& a, B& b, int rounds) {
  std::string ping(kPing, 'p'), got(kPing, '\0');
  for (int i = 0; i < rounds; ++i) {
    co_await asio::async_write(a, asio::buffer(ping), asio::use_awaitable);
    co_await asio::async_read(b, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_write(b, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_read(a, asio::buffer(got), asio::use_awaitable);
  }
}

struct Figures {
  double mb_s = 0;
  double rtt_us = 0;
};

template <typename A, typename B>
Figures measure(RunTime& rt, A& a, B& b, std::size_t bytes, int rounds) {
  const std::string there = routes::testing::random_bytes(bytes, 1);
  const std::string back = routes::testing::random_bytes(bytes, 2);
  std::string at_a(bytes, '\0'), at_b(bytes, '\0');
  const auto start = Clock::now();
  rt.run(exchange(a, b, there, back, at_a, at_b));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (at_b != there || at_a != back) throw Error("bytes differ");
  const auto ping_start = Clock::now();
  rt.run(ping_pong(a, b, rounds));
  const double ping_us = std::chrono::duration<double, std::micro>(Clock::now() - ping_start).count();
  return {static_cast<double>(bytes) / seconds / 1e6, ping_us / rounds};
}

std::pair<tcp::socket, tcp::socket> tcp_pair(RunTime& rt) {
  tcp::acceptor a = routes::bind_loopback_listener(rt.executor());
  tcp::socket client(rt.io());
  client.connect(a.local_endpoint());
  tcp::socket server = a.accept();
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--mib") mib = std::stoul(argv[i + 1]);
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--threads") threads = std::max(1, std::stoi(argv[i + 1]));
  }
  const std::size_t bytes = mib << 20;
  try {
    RunTime rt(threads);
    // Bare TCP.
    auto [ta, tb] = tcp_pair(rt);
    const Figures tcp_f = measure(rt, ta, tb, bytes, rounds);

    // One bare TLS connection with the pinned host certificate.
    const auto identity = transport::generate_self_signed_identity();
    const auto server = transport::server_config_from_identity(identity);
    const auto client = transport::client_config_for_host(identity.cert_der);
    auto plain = tcp_pair(rt);
    auto accept = std::async(std::launch::async,
                             [&] { return rt.run(transport::transport_tls_accept(server, std::move(plain.second))); });
    transport::TlsStream tls_client = rt.run(transport::transport_tls_connect(client, std::move(plain.first)));
    transport::TlsStream tls_server = accept.get();
    const Figures tls_f = measure(rt, tls_client, tls_server, bytes, rounds);

    // Direct: the candidate loop against the host's route task.
    const std::string proof(64, 'a');
    tcp::acceptor session = routes::bind_loopback_listener(rt.executor());
    routes::HostRouteInputs in{routes::bind_loopback_listener(rt.executor()), routes::bind_loopback_listener(rt.executor()),
                               std::nullopt, proof, server, session.local_endpoint()};
    const tcp::endpoint direct_at = in.direct_listener.local_endpoint();
    routes::HostRouteTask host = routes::spawn_host_route_task(rt.executor(), std::move(in));
    auto route = rt.run(routes::commit_direct_candidates({direct_at}, client, proof));
    if (!route) throw Error("no direct route");
    tcp::socket da = routes::testing::take_route(rt, *route);
    tcp::socket db = rt.run(routes::accept_bridge(session, host.source));
    const Figures direct_f = measure(rt, da, db, bytes, rounds);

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
    routes::SessionRoute rc = rt.run(routes::connect_relay({url, controller_token, sid, "controller"}));
    routes::SessionRoute rh = rt.run(routes::connect_relay({url, host_token, sid, "host"}));
    tcp::socket ra = routes::testing::take_route(rt, rc);
    tcp::socket rb = routes::testing::take_route(rt, rh);
    const Figures relay_f = measure(rt, ra, rb, bytes, rounds);

    std::printf("route_bench tcp_mb_s=%.1f tls_mb_s=%.1f direct_mb_s=%.1f relay_mb_s=%.1f tcp_rtt_us=%.1f "
                "tls_rtt_us=%.1f direct_rtt_us=%.1f relay_rtt_us=%.1f\n",
                tcp_f.mb_s, tls_f.mb_s, direct_f.mb_s, relay_f.mb_s, tcp_f.rtt_us, tls_f.rtt_us, direct_f.rtt_us,
                relay_f.rtt_us);
    const double direct_min = 0.5 * tls_f.mb_s, relay_min = 0.3 * tls_f.mb_s;
    const double rtt_max = tls_f.rtt_us + 4 * tcp_f.rtt_us;
    std::printf("route_bench threads=%d limits direct_mb_s>=%.1f %s relay_mb_s>=%.1f %s direct_rtt_us<=%.1f %s\n",
                threads, direct_min, direct_f.mb_s >= direct_min ? "met" : "missed", relay_min,
                relay_f.mb_s >= relay_min ? "met" : "missed", rtt_max, direct_f.rtt_us <= rtt_max ? "met" : "missed");
    route->bridge.abort();
    host.task.abort();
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
