// route_pipe: one route joined to standard input and output, for tests across processes and
// network namespaces.
//   route_pipe relay URL ROLE SESSION --token-file F
//   route_pipe direct OFFER.json CERT.der
//   route_pipe direct-host TLSDIR BIND [--proof-file F]   (the offer JSON on standard error; the
//                                                          certificate as TLSDIR/host-cert.der)
//   route_pipe probe PORT                                 (the probed address, or "none")
// Once routed, input goes to the route (its end ends this side's sending) and what the route
// carries goes to output. "no direct route" exits 2; an error prints its chain, exit 1. Secrets
// come from files only.
#include "common/atomic_file.h"
#include "common/error.h"
#include "common/json_text.h"
#include "routes/direct_route.h"
#include "routes/relay_route.h"
#include "signaling/records.h"
#include "transport/host_identity.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace loomview;

// 1048576 bytes, the limit for secret files and offer files alike.
constexpr std::uint64_t kSmallFile = 1 << 20;

// Strips every trailing line break, so "abc\r\n" gives "abc". Spaces are kept, and a file of
// nothing but line breaks gives an empty secret.
std::string read_secret(const std::string& path) {
  std::string s = read_file_limited(path, kSmallFile, "Secret file is too large");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Splits at the last colon and drops the brackets of an IPv6 address: "[::1]:0" gives ::1 and port
// 0. The host must be a numeric address, because make_address resolves no names and throws.
tcp::endpoint parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw Error("Expected ADDRESS:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
}

// The inverse of parse_endpoint. The brackets keep the port apart from an IPv6 address's own
// colons: ::1 with port 80 becomes "[::1]:80".
std::string endpoint_text(const tcp::endpoint& e) {
  const std::string a = e.address().to_string();
  return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

// Input to the socket, then its sending half shut; the socket to output until its end.
void join_stdio(tcp::socket& socket) {
  // Reading standard input blocks, so it has a thread of its own while the calling thread carries
  // the other direction. It borrows socket, so it must be joined before this function returns.
  std::thread in([&socket] {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::read(0, buffer.data(), buffer.size());
      if (n <= 0) break;
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(n)), ec);
      if (ec) break;
    }
    boost::system::error_code ec;
    // Only the sending half is shut: the peer sees the end of input while its answer can still
    // arrive. An error is ignored, as the peer may already be gone.
    socket.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::vector<char> buffer(65536);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    // What was read is written out before ec is looked at, because the end of the stream is itself
    // reported as an error.
    if (n > 0 && std::fwrite(buffer.data(), 1, n, stdout) != n) break;
    if (ec) break;
  }
  // Flushed before the join, which can wait long after the route has ended, until standard input
  // ends or a write fails.
  std::fflush(stdout);
  in.join();
}

// Its two threads keep a route's bridge moving while the main thread blocks in join_stdio.
struct RunTime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  RunTime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The guard goes first, then stop() ends io.run() even with work pending, and the joins finish
  // before io is destroyed.
  ~RunTime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    // An optional, so that T needs no default constructor. get() rethrows a failure, so the value
    // is read only when it was set.
    std::optional<T> out;
    auto body = [](asio::awaitable<T> o, std::optional<T>& r) -> asio::awaitable<void> { r.emplace(co_await std::move(o)); };
    asio::co_spawn(io, body(std::move(op), out), asio::use_future).get();
    return std::move(*out);
  }
  void run(asio::awaitable<void> op) { asio::co_spawn(io, std::move(op), asio::use_future).get(); }
};

// The common end of the relay and direct modes: this process connects its own stdio to the
// loopback side of the bridge. route must stay alive until the bridge has ended.
int serve_route(RunTime& rt, routes::SessionRoute& route) {
  tcp::socket socket = rt.run(routes::accept_bridge(route.listener, route.bridge_source));
  join_stdio(socket);
  // Both ends of the loopback connection are done; the bridge still forwards what it holds and
  // then ends by itself. Aborting it now would cut that off.
  rt.run(route.bridge.wait());
  return 0;
}

std::string random_proof() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("No random bytes");
  static const char* digits = "0123456789abcdef";
  std::string proof;
  for (unsigned char b : bytes) {
    proof += digits[b >> 4];
    proof += digits[b & 15];
  }
  return proof;
}

// Each mode demands its exact number of arguments; anything else falls through to the usage error
// at the end. rt comes first so that it outlives the sockets and routes built on its io_context.
int run(const std::vector<std::string>& args) {
  RunTime rt;
  const std::string& mode = args.at(0);
  if (mode == "relay" && args.size() == 6 && args[4] == "--token-file") {
    // The command line gives ROLE before SESSION, but the request takes the session first, hence
    // args[3] before args[2].
    routes::SessionRoute route = rt.run(routes::connect_relay({args[1], read_secret(args[5]), args[3], args[2]}));
    return serve_route(rt, route);
  }
  if (mode == "direct" && args.size() == 3) {
    const std::string text = read_file_limited(args[1], kSmallFile, "Offer file is too large");
    signaling::DirectOffer offer = signaling::read_reply(text, signaling::read_direct_offer);
    std::optional<routes::SessionRoute> route =
        rt.run(routes::commit_direct_route(std::move(offer), std::optional<std::filesystem::path>(args[2])));
    // No route is an expected outcome, not an error, so it gets an exit code of its own.
    if (!route) {
      std::fprintf(stderr, "no direct route\n");
      return 2;
    }
    return serve_route(rt, *route);
  }
  if (mode == "direct-host" && (args.size() == 3 || (args.size() == 5 && args[3] == "--proof-file"))) {
    const std::filesystem::path dir = args[1];
    const auto identity = transport::load_or_create_host_identity(dir);
    const std::string cert(identity.cert_der.begin(), identity.cert_der.end());
    // Written before the offer is printed, so whoever waits for the offer line finds the
    // certificate in place.
    write_file_replace(dir / "host-cert.der", cert);
    const std::string proof = args.size() == 5 ? read_secret(args[4]) : random_proof();
    const tcp::endpoint bind = parse_endpoint(args[2]);
    tcp::acceptor direct(rt.io);
    direct.open(bind.protocol());
    direct.bind(bind);
    direct.listen();
    // BIND may name port 0, so the real port is known only after the bind. It is read here because
    // direct is moved into the route's inputs below.
    const tcp::endpoint listening = direct.local_endpoint();
    // The offer names one address: the probed one, or the listening one when the probe finds none.
    const auto probed = routes::probe_local_address(listening.port());
    signaling::DirectOffer offer{{endpoint_text(probed ? *probed : listening)}, proof};

    tcp::acceptor session = routes::bind_loopback_listener(rt.io.get_executor());
    // The route gets the same proof that the offer carries. It is told only the endpoint of
    // session; the listener stays here, and its connection is accepted further down.
    routes::HostRouteInputs inputs{std::move(direct), routes::bind_loopback_listener(rt.io.get_executor()),
                                   std::nullopt, proof, transport::server_config_from_identity(identity),
                                   session.local_endpoint()};
    // The route is started before the offer goes out, so a peer that reads the offer can dial at
    // once.
    routes::HostRouteTask task = routes::spawn_host_route_task(rt.io.get_executor(), std::move(inputs));
    std::string line;
    JsonText json(line);
    signaling::write_direct_offer(json, offer);
    // Standard output is kept for the bytes of the route, so the offer goes to standard error.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    tcp::socket socket = rt.run(routes::accept_bridge(session, task.source));
    join_stdio(socket);
    rt.run(task.task.wait());
    return 0;
  }
  if (mode == "probe" && args.size() == 2) {
    const auto probed = routes::probe_local_address(static_cast<std::uint16_t>(std::stoul(args[1])));
    std::printf("%s\n", probed ? endpoint_text(*probed).c_str() : "none");
    return 0;
  }
  throw Error("usage: route_pipe relay URL ROLE SESSION --token-file F | direct OFFER.json CERT.der | "
              "direct-host TLSDIR BIND [--proof-file F] | probe PORT");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Gives args.at(0) something to read, so a call without arguments ends in the usage error and
  // not in an out-of-range exception.
  if (args.empty()) args.push_back("");
  try {
    return run(args);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}
