#include "host/host_worker_session.h"

#include "common/blocking.h"
#include "common/error.h"
#include "common/spawn.h"
#include "host/password_hash.h"
#include "host/run_host.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The first connection, or with a bridge source the first from that address; any other local
// peer is closed at once and the wait goes on.
asio::awaitable<transport::AcceptedConnection> accept_controller(tcp::acceptor& listener,
                                                                 std::optional<tcp::endpoint> bridge_source) {
  for (;;) {
    auto accepted = co_await transport::accept_tcp_connection(listener);
    if (!bridge_source || accepted.peer == *bridge_source) co_return accepted;
    boost::system::error_code ignored;
    accepted.socket.close(ignored);
  }
}

}  // namespace

asio::awaitable<void> serve_approved_controller(ApprovedController controller, HostWorkerOptions options,
                                                HostSessionServices services) {
  auto accepted = co_await transport::run_timed_step(
      std::string(transport::kWaitingForApprovedController.label), options.controller_wait,
      accept_controller(controller.listener, controller.bridge_source));

  transport::StreamPtr stream;
  if (controller.tls) {
    auto tls = co_await transport::run_timed_step(std::string(transport::kVerifyingController.label),
                                                  options.verification,
                                                  transport::accept_tls(controller.tls, std::move(accepted.socket)));
    stream = transport::make_tls_stream(std::move(tls));
  } else {
    stream = transport::make_tcp_stream(std::move(accepted.socket));
  }

  auto hasher = std::make_shared<const PasswordHasher>();
  std::string password_hash;
  {
    // Only pointers are captured: owning captures of blocking jobs are not safe with g++ 12.
    const PasswordHasher* h = hasher.get();
    const std::string* password = &controller.password;
    password_hash = co_await run_blocking([h, password] { return hash_password(*h, *password); });
  }
  // From here on only the hash is kept.
  controller.password.clear();

  HostSessionInputs in;
  in.peer_label = accepted.peer.address().to_string();
  in.file_transfer = options.file_transfer;
  in.password_hash = std::move(password_hash);
  in.recording = std::move(controller.recording);
  in.stream = std::move(stream);
  in.hasher = std::move(hasher);
  in.attempts = std::make_shared<FailedAttemptTable>();
  in.width = options.width;
  in.height = options.height;
  in.synthetic = options.synthetic;
  in.policy = controller.policy;
  in.tls = static_cast<bool>(controller.tls);
  co_await serve_host_session(std::move(in), std::move(services));
  // The listener is closed with this frame, so no second controller is ever taken.
}

namespace {

asio::awaitable<void> host_side(HostWorkerSession session, HostWorkerOptions options, HostSessionServices services) {
  if (session.attended_once) {
    co_await serve_approved_controller(std::move(session.controller), std::move(options), std::move(services));
    co_return;
  }
  HostRunOptions run;
  run.tls = session.controller.tls;
  run.password = std::move(session.controller.password);
  run.policy = session.controller.policy;
  run.synthetic = options.synthetic;
  run.width = options.width;
  run.height = options.height;
  run.file_transfer = options.file_transfer;
  co_await run_host(std::move(session.controller.listener), std::move(run), std::move(services));
}

// The race below must not see the host side's error: an operand that throws leaves the stop
// wait cancelled but never completed, and the race never ends.
asio::awaitable<void> capture_outcome(asio::awaitable<void> body, std::exception_ptr* error) {
  try {
    co_await std::move(body);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace

namespace {

asio::awaitable<void> race_stop(HostWorkerSession session, OneShot stop, HostWorkerOptions options,
                                HostSessionServices services) {
  using namespace asio::experimental::awaitable_operators;
  // Stop winning means success: the host side is cancelled wherever it stands.
  std::exception_ptr error;
  const auto first = co_await (capture_outcome(host_side(std::move(session), std::move(options), std::move(services)), &error) ||
            stop.async_wait());
  // Stop first: whatever the cancelled host side threw on its way out is not an outcome.
  if (first.index() == 0 && error) std::rethrow_exception(error);
}

}  // namespace

asio::awaitable<void> run_host_worker_session(HostWorkerSession session, OneShot stop, HostWorkerOptions options,
                                              HostSessionServices services) {
  // One strand for the race and everything under it. On the bare pool the stop's cancellation
  // could be emitted on one thread while the host side, running on another, was between two of
  // its operations; the signal was then lost and the host side ran on to its step's deadline.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await run_on_strand(strand, race_stop(std::move(session), std::move(stop), std::move(options), std::move(services)));
}

}  // namespace loomview::host
