/*
 * Runs one host session in three steps: the request is read and checked, the TLS identity is
 * loaded if a folder was given, and the route then takes over the run until it ends. An error from
 * any of these steps reaches one catch block, which writes the failure line and passes the error
 * on.
 */
#include "launcher/host_worker.h"

#include "common/blocking.h"
#include "common/error.h"
#include "launcher/worker_lines.h"
#include "transport/host_identity.h"

#include <ostream>

namespace loomview::launcher {

HostWorkerRun prepare_host_worker(std::shared_ptr<BufferedInput> input) {
  // Must come before the stop thread starts, because both read from the same input.
  HostRequest request = read_host_request(*input);
  if (request.password.empty()) throw Error(std::string(kHostPasswordRequired));
  OneShot stop;
  start_stop_thread(std::move(input), stop);
  return HostWorkerRun{std::move(request), nullptr, stop};
}

boost::asio::awaitable<void> host_worker_main(HostWorkerRun run, HostRoute route, std::ostream& out) {
  if (run.request.tls_directory) {
    run.tls = co_await run_blocking([dir = *run.request.tls_directory] {
      return transport::server_config_from_identity(transport::load_or_create_host_identity(dir));
    });
  }
  co_await route(std::move(run), [&out](std::string_view line) { write_line(out, line); });
}

void run_host_worker(const BlockOn& block_on, HostRoute route, int input_fd, std::ostream& out) {
  try {
    HostWorkerRun run = prepare_host_worker(std::make_shared<BufferedInput>(input_fd));
    block_on(host_worker_main(std::move(run), std::move(route), out));
  } catch (...) {
    const Error e = to_error(std::current_exception());
    // A failed write must not replace the first error, so its own Error is dropped and e is still
    // thrown.
    try {
      write_line(out, cannot_start_host_line(e));
    } catch (const Error&) {
    }
    throw e;
  }
}

}  // namespace loomview::launcher
