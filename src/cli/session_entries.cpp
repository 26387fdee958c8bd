/*
 * Copies the command line's options field by field into the option structs of the host and
 * controller modules and then awaits the session. A new option has no effect on a session until it
 * is copied here as well. The host's listener arrives already bound, so options.bind is not read.
 */
#include "cli/role_entries.h"
#include "cli/session_modes.h"
#include "controller/controller_session.h"
#include "host/run_host.h"

namespace loomview::cli {

// The command-line modes' options handed to the host and controller sessions.

boost::asio::awaitable<void> run_host(boost::asio::ip::tcp::acceptor listener, HostOptions options,
                                      transport::ServerConfig tls) {
  host::HostRunOptions run;
  run.tls = std::move(tls);
  run.password = std::move(options.password);
  run.policy.view_only = options.view_only;
  run.policy.disable_keyboard = options.disable_keyboard;
  run.policy.disable_mouse = options.disable_mouse;
  run.policy.disable_clipboard = options.disable_clipboard;
  // The meaning is inverted: transfer_enabled true gives disable_files false. It is read before
  // options.file_transfer is moved from below.
  run.policy.disable_files = !options.file_transfer.transfer_enabled;
  run.synthetic = options.synthetic;
  run.width = options.width;
  run.height = options.height;
  run.file_transfer = std::move(options.file_transfer);
  co_await host::run_host(std::move(listener), std::move(run));
}

boost::asio::awaitable<void> run_controller(ControllerOptions options) {
  controller::ControllerOptions session;
  session.address = std::move(options.address);
  session.tls = std::move(options.tls);
  session.password = std::move(options.password);
  session.headless = options.headless;
  session.max_frames = options.max_frames;
  session.control = options.control;
  session.file_transfer = std::move(options.file_transfer);
  // controller_options_from leaves this empty; a caller that wants work done on admission sets it.
  session.on_authenticated = std::move(options.on_authenticated);
  co_await controller::run_controller(std::move(session));
}

}  // namespace loomview::cli
