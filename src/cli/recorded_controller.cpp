/*
 * Runs a controller session to a device known by its ID and keeps its history.
 * run_device_controller turns the ID into an address and passes on to run_recorded_controller,
 * which saves the device, runs the session and closes its history record. The lease slot links the
 * two ends: the callback given to the session shares it, and it is emptied once the session is
 * over.
 */
#include "cli/recorded_controller.h"

#include "cli/command_line_modes.h"
#include "cli/role_entries.h"
#include "common/blocking.h"
#include "common/log.h"
#include "routes/connection_tracking.h"
#include "signaling/client.h"
#include "signaling/devices.h"
#include "store/library.h"
#include "store/local_database.h"
#include "store/resolver.h"
#include "transport/trusted_certs.h"

#include <exception>

namespace loomview::cli {

std::string resolve_device_endpoint(const store::DeviceId& id, const std::filesystem::path& data_dir,
                                    const std::optional<std::filesystem::path>& resolver_config) {
  // A resolver file given by the caller wins, even for a Remote ID; without one, a Remote ID is
  // looked up through signaling and other IDs in the data directory's resolver file.
  if (resolver_config) return store::load_resolver_config(*resolver_config, id);
  if (id.is_remote_id()) return signaling::resolve_device(signaling::open_signaling_client(data_dir), id);
  return store::load_resolver_config(data_dir / store::kResolverFile, id);
}

void save_unknown_device(const std::filesystem::path& data_dir, const store::DeviceId& id) {
  const auto local = store::new_local_store(data_dir);
  for (const auto& device : store::list_saved_devices(local, "")) {
    // A device that is already saved keeps its name and notes.
    if (device.device_id == id) return;
  }
  try {
    store::save_device(local, id, "Device " + store::format_device_id(id), "", false);
  } catch (const Error& e) {
    // Saved by another process since the listing: that is what was wanted.
    if (e.message() != store::kDeviceExists) throw;
  }
}

// Blocking jobs capture by reference: each is awaited before the locals it uses go away.
boost::asio::awaitable<void> run_recorded_controller(ControllerOptions options, store::DeviceId id,
                                                     std::filesystem::path data_dir,
                                                     std::optional<std::filesystem::path> trust_cert) {
  if (trust_cert) {
    options.tls = co_await run_blocking(
        [&] { return transport::client_config_for_host(transport::load_trusted_host_certificate(*trust_cert)); });
  }
  co_await run_blocking([&] { save_unknown_device(data_dir, id); });

  auto slot = std::make_shared<routes::LeaseSlot>();
  options.on_authenticated = [job = routes::SessionLeaseJob{store::new_local_store(data_dir), id, "", "", slot}] {
    routes::write_session_lease(job);
  };

  // Only the session error's own message is reported, without its causes.
  std::optional<std::string> failure;
  // co_await is not allowed inside a handler, so the failure is kept as text and thrown again
  // after the history record is closed.
  try {
    co_await run_controller(std::move(options));
  } catch (const std::exception& e) {
    failure = e.what();
  }

  auto held = slot->take();
  // Without a lease there is no record to finish, and only the session's failure, if there was
  // one, is passed on.
  if (!held) {
    if (failure) throw Error(*failure);
    co_return;
  }
  const auto outcome = routes::decide_outcome(false, failure.has_value());
  const auto seconds = routes::elapsed_seconds(held->stored_at);
  const auto local = store::new_local_store(data_dir);
  // optional: the job's result must be default-constructible.
  const auto row = co_await run_blocking([&] {
    return std::optional(routes::finish_tracked_session(local, std::move(held->lease), seconds,
                                                        routes::outcome_status(outcome), routes::outcome_text(outcome)));
  });
  // Thrown only now, so that a failed session is closed in the history too. The history line is
  // printed for a session without failure only.
  if (failure) throw Error(*failure);
  print_line(std::string(kHistorySavedPrefix) + row->history_id);
}

boost::asio::awaitable<void> run_device_controller(ControllerOptions options, Controller fields,
                                                   std::optional<std::filesystem::path> data_dir) {
  // The device ID must be present: it is dereferenced without a check.
  const auto id = store::parse_device_id(*fields.device_id);
  const auto dir = data_dir ? *data_dir : default_data_directory();
  options.address = co_await run_blocking([&] { return resolve_device_endpoint(id, dir, fields.resolver_config); });
  log::info(kLogTarget, "Starting remote desktop Controller connecting to {}", options.address);
  co_await run_recorded_controller(std::move(options), id, dir, std::move(fields.trust_cert));
}

}  // namespace loomview::cli
