/*
 * Connects the entry points of the roles to the launcher, window, route and signaling modules.
 * Most are plain forwards; the two workers first ignore the broken-pipe signal and then hand their
 * module a runner, a session function and std::cout for its lines. For the host worker that
 * function is host_route, which turns the worker's request into a route request and the route's
 * readiness into a line for the launcher.
 */
#include "cli/role_entries.h"

#include "cli/command_line_modes.h"
#include "file_window/qt/file_window_start.h"
#include "launcher/host_worker.h"
#include "launcher/session_worker.h"
#include "launcher/session_worker_runner.h"
#include "launcher/worker_lines.h"
#include "launcher_window/launcher_main.h"
#include "launcher_window/qt/legacy_window.h"
#include "routes/host_route.h"
#include "platform/child_process.h"
#include "signaling/endpoint.h"

#include <iostream>

namespace loomview::cli {

void check_signaling_endpoint() { signaling::check_signaling_endpoint(); }

void run_native_launcher(const std::optional<std::filesystem::path>& data_dir,
                         std::function<void(const Error&)> report_failed_start) {
  launcher_window::run_native_launcher(data_dir,
                                launcher_window::LauncherRunOptions{.report_failed_start = std::move(report_failed_start),
                                                                    .run_window = launcher_window::qt::build_legacy_launcher_window});
}

namespace {

boost::asio::awaitable<void> host_route(launcher::HostWorkerRun run, launcher::ReadyReport report) {
  // The initialisers are matched by position, so their order must follow the members of
  // HostRouteRequest. run.stop is not moved, because it is still needed in the call below.
  routes::HostRouteRequest route{run.request.relay,         std::move(run.request.direct_proof),
                                 std::move(run.tls),        std::move(run.request.bind),
                                 std::move(run.request.password), run.request.policy,
                                 run.request.attended_once, std::move(run.request.recording)};
  co_await routes::start_host_route(
      std::move(route),
      [report = std::move(report)](const routes::HostReadiness& ready) {
        // A route with direct details reports them together with the endpoint; otherwise the line
        // carries the endpoint alone.
        report(ready.direct ? launcher::host_ready_line(launcher::HostReady{ready.endpoint, ready.direct})
                            : launcher::hosting_on_line(ready.endpoint));
      },
      run.stop);
}

}  // namespace

void run_session_worker() {
  // Must come before the first write: with the signal ignored, writing to a pipe whose reader is
  // gone gives an error instead of killing the process.
  platform::ignore_broken_pipe_signal();
  launcher::run_session_worker(run_on_session_runtime, launcher::run_launcher_session, 0, std::cout);
}

void run_host_worker() {
  platform::ignore_broken_pipe_signal();
  launcher::run_host_worker(run_on_session_runtime, host_route, 0, std::cout);
}

void build_file_transfer_window() { file_window::qt::build_file_transfer_window(); }

}  // namespace loomview::cli
