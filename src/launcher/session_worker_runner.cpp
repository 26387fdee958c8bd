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

#include <atomic>
#include <exception>
#include <memory>

namespace loomview::launcher {
namespace {

namespace asio = boost::asio;

// Ends both bridges however the session leaves.
struct RouteGuard {
  const routes::SelectedRoute& route;
  ~RouteGuard() { route.abort(); }
};

void save_device_if_missing(const store::LocalStore& local, const store::DeviceId& id) {
  for (const auto& device : store::list_saved_devices(local, "")) {
    if (device.device_id == id) return;
  }
  store::save_device(local, id, "Device " + store::format_device_id(id), "", false);
}

// Waits for the stop signal; when it comes first, cuts the route: the controller session then
// loses its connection and ends, its window with it.
asio::awaitable<void> cut_route_on_stop(OneShot stop, routes::SelectedRoute route,
                                        std::shared_ptr<std::atomic<bool>> stopped) {
  co_await stop.async_wait();
  stopped->store(true);
  route.abort();
}

}  // namespace

asio::awaitable<Outcome> run_launcher_session(SessionWorkerRun run) {
  const WorkerRequest& request = run.request;
  routes::RouteSelection selection;
  if (request.relay) selection.relay = *request.relay;
  selection.direct = request.direct;
  selection.certificate = run.certificate.path;
  selection.certificate_der = run.certificate.der;
  selection.root = request.root;
  selection.session_id = request.session_id;
  const routes::SelectedRoute route = co_await routes::select_session_route(std::move(selection), run.stop);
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
  options.address = route.endpoint;
  options.tls = tls;
  options.password = request.password;
  options.file_transfer = files::default_file_transfer_options();
  options.on_authenticated = tracked.start_hook();
  options.local_address = route.controller_source;
  options.route_label = routes::route_label();

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  OneShot controller_done;
  asio::co_spawn(co_await asio::this_coro::executor,
                 controller::run_stoppable(cut_route_on_stop(run.stop, route, stopped), controller_done),
                 asio::detached);
  std::optional<Error> failure;
  try {
    co_await controller::run_controller(std::move(options));
  } catch (...) {
    failure = to_error(std::current_exception());
  }
  controller_done.fire();
  const bool was_stopped = stopped->load();
  if (was_stopped) failure = Error(std::string(kLauncherClosedSessionStopped));

  Outcome outcome;
  outcome.history = co_await tracked.finish(was_stopped, failure.has_value());
  if (failure) outcome.error = failure->message();
  co_return outcome;
}

}  // namespace loomview::launcher
