#include "launcher/session_worker_runner.h"

#include "common/blocking.h"
#include "common/error.h"
#include "controller/controller_session.h"
#include "controller/viewer_run.h"
#include "files/file_transfer_options.h"
#include "routes/connection_tracking.h"
#include "routes/route_selection.h"
#include "signaling/client.h"
#include "store/device_id.h"
#include "store/library.h"
#include "store/local_database.h"
#include "transport/tls_config.h"
#include "transport/trusted_certs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>

namespace loomview::launcher {
namespace {

namespace asio = boost::asio;

// Ends both bridges however the session leaves (none without a route).
struct RouteGuard {
  const std::optional<routes::SelectedRoute>& route;
  ~RouteGuard() {
    if (route) route->abort();
  }
};

void save_device_if_missing(const store::LocalStore& local, const store::DeviceId& id) {
  for (const auto& device : store::list_saved_devices(local, "")) {
    if (device.device_id == id) return;
  }
  store::save_device(local, id, "Device " + store::format_device_id(id), "", false);
}

// A launcher that closed the pipe or went away drops the session where it stands: the route is cut
// at once. The user's Disconnect (a byte) leaves the route alone; the viewer ends the session itself.
asio::awaitable<void> cut_route_unless_disconnected(OneShot stop, OneShot disconnect, routes::SelectedRoute route) {
  co_await stop.async_wait();
  if (!disconnect.fired()) route.abort();
}

}  // namespace

asio::awaitable<Outcome> run_launcher_session(SessionWorkerRun run) {
  const WorkerRequest& request = run.request;
  // A relayed session pins the certificate its request carries; without one (empty text) there is
  // nothing to pin, and the session must not run unverified.
  if (request.relay && run.certificate.der && run.certificate.der->empty()) {
    throw Error(std::string(kInvalidHostCertificate));
  }
  // Without relay credentials there is no route to select: the controller connects to the
  // request's endpoint itself, and a direct offer is not used.
  std::optional<routes::SelectedRoute> route;
  if (request.relay) {
    routes::RouteSelection selection;
    selection.relay = *request.relay;
    selection.direct = request.direct;
    selection.certificate = run.certificate.path;
    selection.certificate_der = run.certificate.der;
    selection.root = request.root;
    selection.session_id = request.session_id;
    try {
      route = co_await routes::select_session_route(std::move(selection), run.stop);
    } catch (...) {
      // The user's Disconnect before the session began ends it without a failure.
      if (run.disconnect.fired()) co_return Outcome{};
      throw;
    }
  }
  const RouteGuard guard{route};

  // Blocking jobs capture only pointers (see run_blocking).
  const WorkerRequest* req = &request;
  const PinnedCertificate* pinned = &run.certificate;
  std::optional<signaling::SignalingClient> client;
  if (!request.session_id.empty()) {
    client = co_await run_blocking([req] { return signaling::open_signaling_client(req->root); });
  }
  transport::ClientConfig tls;
  if (pinned->der || pinned->path) {
    tls = co_await run_blocking([pinned] {
      return transport::client_config_for_host(pinned->der ? *pinned->der
                                                           : transport::load_trusted_host_certificate(*pinned->path));
    });
  }
  const store::DeviceId peer = store::parse_device_id(request.id);
  const store::DeviceId* peer_id = &peer;
  auto local = co_await run_blocking([req, peer_id] {
    auto opened = store::new_local_store(req->root);
    save_device_if_missing(opened, *peer_id);
    return std::optional<store::LocalStore>(std::move(opened));
  });

  routes::SessionLeaseJob job{*local, peer, request.account_name, request.account_email,
                              std::make_shared<routes::LeaseSlot>(), std::nullopt};
  if (client) job.established = routes::ConnectionEventJob{*client, request.session_id};
  routes::TrackedSession tracked(std::move(job));

  controller::ControllerOptions options;
  options.tls = tls;
  options.password = request.password;
  options.file_transfer = files::default_file_transfer_options();
  options.on_authenticated = tracked.start_hook();
  options.stop = run.stop;
  if (route) {
    options.address = route->endpoint;
    options.local_address = route->controller_source;
    options.route_label = routes::route_label();
  } else {
    options.address = request.endpoint;
  }

  OneShot controller_done;
  if (route) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   controller::run_stoppable(cut_route_unless_disconnected(run.stop, run.disconnect, *route),
                                             controller_done),
                   asio::detached);
  }
  std::optional<Error> failure;
  try {
    co_await controller::run_controller(std::move(options));
  } catch (...) {
    failure = to_error(std::current_exception());
  }
  controller_done.fire();
  const bool disconnected = run.disconnect.fired();
  const bool interrupted = !disconnected && run.stop.fired();
  if (disconnected) failure.reset();
  if (interrupted) failure = Error(std::string(kLauncherClosedSessionStopped));

  Outcome outcome;
  outcome.history = co_await tracked.finish(interrupted, failure.has_value());
  if (failure) outcome.error = failure->message();
  co_return outcome;
}

}  // namespace loomview::launcher
