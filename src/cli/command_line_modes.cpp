/*
 * Runs one command-line subcommand from start to end on an asio run time. run_command_line_mode
 * hands async_main to run_on_session_runtime, which starts the worker threads, keeps the calling
 * thread for the viewer window and tears everything down in a fixed order, on success and on
 * failure alike. async_main installs the logger and then picks a coroutine by the alternative held
 * in Cli. File and key work is passed to run_blocking, and failures travel as exceptions to the
 * caller.
 */
#include "cli/command_line_modes.h"

#include "cli/role_entries.h"
#include "cli/session_modes.h"
#include "common/blocking.h"
#include "common/log.h"
#include "controller/viewer_main_thread.h"
#include "platform/display_check.h"
#include "routes/route_thread.h"
#include "store/data_directory.h"
#include "transport/host_identity.h"
#include "transport/trusted_certs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace loomview::cli {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// For mistakes in the program, not in the user's input. abort runs no destructors and need not
// flush streams, so the message is flushed first.
[[noreturn]] void invariant_violation(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

void install_cli_logger() {
  static std::atomic<bool> installed{false};
  // exchange returns the previous value, so of several callers just one sees false. A second call
  // aborts, which limits async_main to one run per process.
  if (installed.exchange(true)) invariant_violation("Unable to install global subscriber");
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts the same as an unset one.
  log::init_stdout(no_color == nullptr || *no_color == '\0');
}

// "host:port", "[v6]:port" or "v6addr:port" split at the last colon.
std::pair<std::string, std::string> split_host_port(const std::string& text) {
  // "[::1]:9000" and "::1:9000" both give "::1" and "9000". Text without a colon becomes the host
  // with an empty port.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return {text, ""};
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, text.substr(colon + 1)};
}

// Tries every address the text resolves to, in order, until one binds.
asio::awaitable<tcp::acceptor> bind_listener(const std::string& bind) {
  auto executor = co_await asio::this_coro::executor;
  const auto [host, port] = split_host_port(bind);
  tcp::resolver resolver(executor);
  tcp::resolver::results_type results;
  try {
    // numeric_service makes the port a number: a service name such as "http" fails to resolve.
    results = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw Error(fmt::format("Cannot resolve listening address {}", bind), Error(e.code().message()));
  }
  std::optional<Error> last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    const auto endpoint = entry.endpoint();
    // Each step runs only if the one before it succeeded, so ec holds the first error for this
    // address. A failed acceptor is closed by its destructor before the next address is tried.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acceptor;
    last = Error(fmt::format("Cannot listen on {}", bind), Error(ec.message()));
  }
  // With several addresses, the failure reported is that of the last one tried.
  if (last) throw *last;
  throw Error(fmt::format("Cannot listen on {}", bind), Error("the address resolves to no socket address"));
}

// Blocking jobs capture by reference: each is awaited before the locals it uses go away, and this
// compiler destroys a job's owning captures twice when the job is a temporary of a co_await.

asio::awaitable<void> run_export_certificate(const Cli& cli, const ExportCertificate& command) {
  const auto data_dir = mode_data_dir(cli);
  co_await run_blocking([&] { export_host_certificate(data_dir, command.output); });
  print_line(kCertificateExported);
}

asio::awaitable<void> run_library(const Cli& cli, const Library& command) {
  const auto data_dir = mode_data_dir(cli);
  const auto value = co_await run_blocking([&] { return run_library_command(data_dir, command.command); });
  // Objects keep their members sorted by name; dump(2) gives the standard pretty form. Text that is
  // not UTF-8 (the database can hold any bytes) is printed with replacement characters.
  print_line(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

asio::awaitable<void> run_identity(const Cli& cli) {
  const auto data_dir = mode_data_dir(cli);
  const auto id = co_await run_blocking([&] { return read_device_identity(data_dir); });
  print_line(id);
}

asio::awaitable<void> run_host_mode(const Cli& cli, const Host& fields) {
  HostOptions options = host_options_from(fields);
  log::info(kLogTarget, "Starting remote desktop Host on {}", fields.bind);
  // Stays default-constructed without --tls, and the data directory is then not looked up here.
  transport::ServerConfig tls;
  if (fields.tls) {
    const auto data_dir = mode_data_dir(cli);
    tls = co_await run_blocking([&] {
      const auto identity = transport::load_or_create_host_identity(transport::command_line_tls_dir(data_dir));
      return transport::server_config_from_identity(identity);
    });
  }
  // Listening starts after the TLS identity is ready, so a failure to load it ends the mode before
  // a port is opened.
  auto listener = co_await bind_listener(fields.bind);
  co_await run_host(std::move(listener), std::move(options), std::move(tls));
}

// The viewer's window needs a display: without one the session would connect and authenticate
// only to fail when its window is due.
void require_viewer_display(const Controller& fields) {
  // With --headless the display is not probed.
  if (fields.headless || platform::display_reachable()) return;
  auto set = [](const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
  };
  // Affects just the wording: a named display that cannot be opened, or none named.
  const bool named = set("DISPLAY") || set("WAYLAND_DISPLAY");
  throw Error(std::string("Cannot create viewer window: ") +
              (named ? "cannot open the display" : "no display is available (DISPLAY is not set)") +
              "; --headless runs the session without a window");
}

asio::awaitable<void> run_controller_mode(const Cli& cli, const Controller& fields) {
  require_viewer_display(fields);
  ControllerOptions options = controller_options_from(fields);
  // A device id takes its own path, so the default address and --trust-cert handling below are
  // skipped. data_dir is passed on as given, possibly empty.
  if (fields.device_id) {
    co_await run_device_controller(std::move(options), fields, cli.data_dir);
    co_return;
  }
  // The default address is applied here because the parser leaves connect empty when it is not
  // given.
  options.address = fields.connect.value_or(kDefaultConnectAddress);
  log::info(kLogTarget, "Starting remote desktop Controller connecting to {}", options.address);
  if (fields.trust_cert) {
    options.tls = co_await run_blocking([&] {
      return transport::client_config_for_host(transport::load_trusted_host_certificate(*fields.trust_cert));
    });
  }
  co_await run_controller(std::move(options));
}

}  // namespace

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  // Writes by length, so a zero byte in the text does not cut it short; the flush lets a reader on
  // a pipe see the line at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::filesystem::path mode_data_dir(const Cli& cli) {
  std::filesystem::path dir = cli.data_dir ? *cli.data_dir : default_data_directory();
  store::warn_if_data_directory_open(dir);
  return dir;
}

void export_host_certificate(const std::filesystem::path& data_dir, const std::filesystem::path& output) {
  transport::export_host_certificate(transport::command_line_tls_dir(data_dir), output);
}

// Takes cli by value so that the coroutine frame owns it: command and the references given to the
// other coroutines point into it until they finish.
asio::awaitable<void> async_main(Cli cli) {
  install_cli_logger();
  if (!cli.command) invariant_violation("launcher handled before runtime");
  const CliCommand& command = *cli.command;
  if (const auto* c = std::get_if<ExportCertificate>(&command)) {
    co_await run_export_certificate(cli, *c);
  } else if (const auto* l = std::get_if<Library>(&command)) {
    co_await run_library(cli, *l);
  } else if (std::holds_alternative<Identity>(command)) {
    co_await run_identity(cli);
  } else if (const auto* h = std::get_if<Host>(&command)) {
    co_await run_host_mode(cli, *h);
  } else if (const auto* ctl = std::get_if<Controller>(&command)) {
    co_await run_controller_mode(cli, *ctl);
  } else {
    // Reached for Launcher, SessionWorker, HostWorker and FileWindow, which the caller must handle
    // before coming here.
    invariant_violation("launcher handled before runtime");
  }
}

void run_command_line_mode(Cli cli) { run_on_session_runtime(async_main(std::move(cli))); }

// Blocks until the task has ended. An exception from it is rethrown after the threads are joined.
void run_on_session_runtime(asio::awaitable<void> task) {
  // Made first so that it goes last: the session's tasks hold handles to the routes' bridges.
  routes::RouteThread route_thread;
  asio::io_context context;
  // Without the guard, run() would return at once on a context with no work, and the threads could
  // end before the task is added.
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  threads.reserve(kSessionRuntimeThreads);
  // stop() is needed because the guard would otherwise keep run() going. Joining comes before
  // route_thread.stop() so that no worker is still running session code when the routes go, and
  // because destroying a joinable thread terminates the process.
  auto shut_down = [&] {
    context.stop();
    for (auto& t : threads) t.join();
    route_thread.stop();
  };
  try {
    // Starting a thread can throw; those already running are then stopped and joined before the
    // error leaves.
    for (unsigned i = 0; i < kSessionRuntimeThreads; ++i) threads.emplace_back([&context] { context.run(); });
  } catch (const std::exception& e) {
    shut_down();
    throw Error("Cannot start the asynchronous run time", Error(e.what()));
  }
  // The main thread serves the viewer window while the mode runs; the session's own tasks end with
  // the run time.
  try {
    controller::run_serving_main_thread(context, std::move(task));
  } catch (...) {
    shut_down();
    throw;
  }
  shut_down();
}

}  // namespace loomview::cli
