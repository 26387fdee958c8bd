#include "routes/host_route.h"

#include "common/error.h"
#include "common/spawn.h"
#include "routes/direct_route.h"
#include "routes/relay_route.h"
#include "routes/route_thread.h"
#include "transport/transport_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string address_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Splits "host:port" at its last colon; brackets around an IPv6 host are dropped.
std::pair<std::string, std::string> split_bind(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw Error("invalid socket address: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, text.substr(colon + 1)};
}

// The first address of the text that a listener can be bound to.
asio::awaitable<tcp::acceptor> bind_listener(const std::string& text) {
  const auto executor = co_await asio::this_coro::executor;
  auto [host, port] = split_bind(text);
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error(ec.message());
  std::optional<boost::system::error_code> last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
    if (!step) co_return acceptor;
    last = step;
  }
  if (last) throw Error(last->message());
  throw Error(std::string(kBindResolvedToNothing));
}

tcp::endpoint local_address(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  if (ec) throw Error(ec.message());
  return endpoint;
}

// Ends the route's bridges when it goes, unless disarmed.
struct BridgeAborts {
  BridgeTask relay, direct;
  bool armed = true;
  ~BridgeAborts() {
    if (!armed) return;
    relay.abort();
    direct.abort();
  }
};

// What the routes leave for the host session: its listener, the one peer it may take there, the
// readiness to report and the bridges to end with it.
struct OpenedHostRoutes {
  std::optional<tcp::acceptor> session_listener;  // always set; optional only to be default-made
  std::optional<tcp::endpoint> session_source;
  HostReadiness readiness;
  BridgeTask relay_bridge, direct_task;
};

// An idle listener, handed to another run time.
tcp::acceptor move_listener(tcp::acceptor listener, const asio::any_io_executor& to) {
  const auto protocol = listener.local_endpoint().protocol();
  tcp::acceptor moved(to);
  moved.assign(protocol, listener.release());
  return moved;
}

// The route listener and the direct route, on the executor the routes run on; the session's
// listener is made on (or moved to) session_executor, where the host session accepts.
asio::awaitable<OpenedHostRoutes> open_host_routes(std::optional<signaling::RelayCredentials> relay,
                                                   std::optional<std::string> direct_proof,
                                                   transport::ServerConfig tls, std::string bind,
                                                   decltype(HostRouteHooks::probe) probe_hook,
                                                   std::chrono::steady_clock::duration peer_wait,
                                                   asio::any_io_executor session_executor) {
  const auto executor = co_await asio::this_coro::executor;

  // The route listener, and the one peer it may take when it is on loopback.
  std::optional<tcp::acceptor> route_listener;
  std::optional<tcp::endpoint> route_source;
  BridgeTask relay_bridge;
  if (relay) {
    SessionRoute opened = co_await connect_relay(std::move(*relay));
    route_listener.emplace(std::move(opened.listener));
    route_source = opened.bridge_source;
    relay_bridge = opened.bridge;
  } else {
    route_listener.emplace(co_await bind_listener(bind));
  }

  // Ends what was started when a later step fails.
  BridgeAborts aborts{relay_bridge, {}};

  // The direct route on top, when a proof was given and an offer can be made.
  HostReadiness readiness;
  std::optional<tcp::acceptor> session_listener;
  std::optional<tcp::endpoint> session_source = route_source;
  if (direct_proof) {
    if (!tls) throw Error(std::string(kDirectNeedsHostTls));
    std::optional<tcp::acceptor> direct_listener;
    try {
      direct_listener.emplace(co_await bind_listener(bind));
    } catch (const std::exception&) {
      // The port may be the route listener's own: go on without a direct offer.
    }
    if (direct_listener) {
      const auto direct_local = local_address(*direct_listener);
      const auto probe = probe_hook ? probe_hook : probe_local_address;
      std::optional<signaling::DirectOffer> offer;
      if (const auto local = probe(direct_local.port())) {
        offer = signaling::DirectOffer{{address_text(*local)}, *direct_proof};
        try {
          (void)signaling::validate_direct_offer(*offer);
        } catch (const std::exception&) {
          offer.reset();  // a forbidden address or port: no offer, nothing reported
        }
      }
      if (offer) {
        tcp::acceptor session = bind_loopback_listener(session_executor);
        const auto session_address = listener_address(session);
        HostRouteInputs inputs{std::move(*direct_listener), std::move(*route_listener), route_source,
                               *direct_proof, tls, session_address};
        route_listener.reset();
        auto task = spawn_host_route_task(executor, std::move(inputs), peer_wait);
        aborts.direct = task.task;
        session_source = task.source;
        session_listener.emplace(std::move(session));
        readiness.endpoint = address_text(session_address);
        readiness.direct = std::move(offer);
      }
    }
  }
  if (!session_listener) {
    session_listener.emplace(move_listener(std::move(*route_listener), session_executor));
    readiness.endpoint = address_text(local_address(*session_listener));
  }
  aborts.armed = false;
  co_return OpenedHostRoutes{std::move(*session_listener), session_source, std::move(readiness), aborts.relay,
                             aborts.direct};
}

asio::awaitable<void> keep_opened(asio::awaitable<OpenedHostRoutes> opening, std::optional<OpenedHostRoutes>* out,
                                  std::exception_ptr* error) {
  try {
    out->emplace(co_await std::move(opening));
  } catch (...) {
    *error = std::current_exception();
  }
}

asio::awaitable<void> race_opening(asio::awaitable<OpenedHostRoutes> opening, OneShot stop,
                                   std::optional<OpenedHostRoutes>* out, std::exception_ptr* error,
                                   bool* stopped_first) {
  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await (keep_opened(std::move(opening), out, error) || stop.async_wait());
  *stopped_first = first.index() == 1;
}

// open_host_routes raced against stop, on a strand of its own (see select_session_route): none
// when stop came first, the set-up then dropped where it stands (a relay still connecting is
// closed). The set-up keeps its error as a value, since `||` waits for a success.
asio::awaitable<std::optional<OpenedHostRoutes>> open_until_stopped(asio::awaitable<OpenedHostRoutes> opening,
                                                                    OneShot stop) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<OpenedHostRoutes> opened;
  std::exception_ptr error;
  bool stopped = false;
  co_await run_on_strand(asio::make_strand(executor),
                         race_opening(std::move(opening), std::move(stop), &opened, &error, &stopped));
  if (stopped) {
    // Opened all the same while the stop came: its bridges end here.
    if (opened) {
      opened->relay_bridge.abort();
      opened->direct_task.abort();
    }
    co_return std::nullopt;
  }
  if (error) std::rethrow_exception(error);
  co_return opened;
}

}  // namespace

asio::awaitable<void> start_host_route(HostRouteRequest request, ReadinessSink ready, OneShot stop,
                                       HostRouteHooks hooks) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<OpenedHostRoutes> set_up = co_await on_route_thread(open_until_stopped(
      open_host_routes(std::move(request.relay), request.direct_proof, request.tls, std::move(request.bind),
                       hooks.probe, hooks.peer_wait, executor),
      stop));
  // Stopped while the routes were being opened: nothing was reported, and there is nothing to host.
  if (!set_up) co_return;
  OpenedHostRoutes opened = std::move(*set_up);

  const BridgeAborts aborts{opened.relay_bridge, opened.direct_task};

  // Ready once every route is open: the session's address, and the direct offer if one is made.
  ready(opened.readiness);

  // The bridges are aborted with `aborts` when the session is over.
  host::HostWorkerSession session{
      host::ApprovedController{std::move(*opened.session_listener), opened.session_source,
                               std::move(request.password), request.policy, std::move(request.recording),
                               request.tls},
      request.attended_once};
  co_await host::run_host_worker_session(std::move(session), std::move(stop), std::move(hooks.options),
                                         std::move(hooks.services));
}

}  // namespace loomview::routes
