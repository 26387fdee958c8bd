#pragma once

// The host worker: hosts one accepted incoming session. It reads its request line, refuses an
// empty access key, starts the stop thread, loads the TLS identity when asked, opens the host route
// (which reports readiness with one line) and hosts until the session ends or the launcher stops
// it. Every failure becomes one "Cannot start host: " line on standard output and exit status 1.

#include "common/buffered_input.h"
#include "common/one_shot.h"
#include "launcher/worker_records.h"
#include "transport/tls_config.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace loomview::launcher {

inline constexpr std::string_view kHostPasswordRequired = "Host password is required";

struct HostWorkerRun {
  HostRequest request;
  transport::ServerConfig tls;  // none: the host runs without TLS
  OneShot stop;
};

// Writes one readiness line ("Host ready ..." or "Hosting on ...") and flushes it.
using ReadyReport = std::function<void(std::string_view line)>;

// The host route: listeners, relay, bridges and the host session, raced against run.stop; reports
// readiness once listening. Returns when hosting ends (normally when stopped), throws when it fails.
using HostRoute = std::function<boost::asio::awaitable<void>(HostWorkerRun, ReadyReport)>;

// Reads the request through input, refuses an empty password and starts the stop thread on the
// same reader. Throws on any failure.
HostWorkerRun prepare_host_worker(std::shared_ptr<BufferedInput> input);

// Loads or creates the TLS identity of tls_directory (on a blocking thread), then runs the route
// with readiness lines going to out. Throws when a step fails.
boost::asio::awaitable<void> host_worker_main(HostWorkerRun run, HostRoute route, std::ostream& out);

// Runs a whole worker on the caller's run time; block_on blocks until the awaitable ends.
using BlockOn = std::function<void(boost::asio::awaitable<void>)>;

// Standard input is input_fd. Returns for exit status 0; on failure writes the "Cannot start
// host: " line to out and rethrows, for exit status 1.
void run_host_worker(const BlockOn& block_on, HostRoute route, int input_fd, std::ostream& out);

}  // namespace loomview::launcher
