/*
 * Carries one controller session from its options to the loop that runs it. run_controller awaits
 * connect_and_authenticate, which opens TCP, adds TLS when configured, exchanges the first
 * messages and returns an AuthenticatedSession; that object then moves into the headless or the
 * viewer loop. Connecting, the TLS handshake and each awaited message have their own deadlines.
 * Options, stream and result are moved along, so anything needed later must be read before the
 * move.
 */
#include "controller/controller_session.h"

#include "common/blocking.h"
#include "common/log.h"
#include "transport/timed_steps.h"
#include "transport/tls_error.h"

#include <boost/asio/ip/address.hpp>

#include <atomic>

namespace loomview::controller {
namespace {

constexpr const char* kTarget = "loomview_cli";

proto::SessionMessage auth_response(const ControllerOptions& options) {
  proto::AuthResponse r;
  if (options.password) r.set_auth_tag(*options.password);
  return proto::wrap_auth_response(std::move(r));
}

std::string host_part(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// The TLS library names a peer that hangs up mid-handshake only by its own term ("stream
// truncated"); the session's result is what the user reads, so it says what happened.
boost::asio::awaitable<transport::TlsStream> verify_host(ControllerOptions& options, boost::asio::ip::tcp::socket tcp) {
  // Awaited inside the try, so a handshake failure is caught here; only unexpected_eof gets a new
  // text, and it keeps its kind. options is a reference, so the caller must keep it alive until
  // this finishes.
  try {
    co_return co_await transport::run_timed_step(std::string(transport::kVerifyingHost.label), options.deadlines.tls,
                                                 transport::connect_tls(options.tls, std::move(tcp)));
  } catch (const Error& e) {
    if (!e.is(transport::NetErrorKind::unexpected_eof)) throw;
    throw Error(transport::NetErrorKind::unexpected_eof, std::string(kClosedDuringTlsHandshake));
  }
}

}  // namespace

bool is_loopback_address(const std::string& address) {
  const auto host = host_part(address);
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // The error-code form reports failure instead of throwing, so any other host name is simply not
  // loopback; no name is looked up.
  auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

boost::asio::awaitable<AuthenticatedSession> connect_and_authenticate(ControllerOptions options) {
  log::info(kTarget, "Connecting to Host at {}", options.address);
  if (!options.tls && !is_loopback_address(options.address)) {
    log::warn(kTarget, "Connecting without TLS to {}: the password and the session cross the network unencrypted",
              options.address);
  }
  auto tcp = co_await transport::run_timed_step(std::string(transport::kConnectingToHost.label), options.deadlines.connect, transport::connect_tcp(options.address, options.local_address));
  transport::StreamPtr stream;
  if (options.tls) {
    auto tls = co_await verify_host(options, std::move(tcp));
    stream = transport::make_tls_stream(std::move(tls));
  } else {
    stream = transport::make_tcp_stream(std::move(tcp));
  }
  auto writer = transport::new_frame_writer(stream);

  auto first = co_await transport::run_timed_step(std::string(transport::kWaitingForHostAuthentication.label),
                                                  options.deadlines.first_message,
                                                  transport::read_message(*stream));
  proto::AuthResult result;
  // The host may open with a challenge or directly with its verdict. After a challenge only a
  // result is accepted, so a second challenge ends the session.
  if (first.has_auth_challenge()) {
    log::info(kTarget, "Received AuthChallenge from Host, sending password");
    co_await transport::write_message(writer, auth_response(options));
    auto reply = co_await transport::run_timed_step(std::string(transport::kWaitingForAuthenticationResult.label),
                                                    options.deadlines.auth_result,
                                                    transport::read_message(*stream));
    if (!reply.has_auth_result()) throw Error("Expected AuthResult message");
    result = reply.auth_result();
    if (!result.authenticated()) throw Error("Authentication rejected by Host: " + result.error_message());
    log::info(kTarget, "Successfully authenticated! Session ID: {}", result.session_id());
  } else if (first.has_auth_result()) {
    result = first.auth_result();
    if (!result.authenticated()) throw Error("Connection rejected by Host: " + result.error_message());
    log::info(kTarget, "Connected without challenge. Session ID: {}", result.session_id());
  } else {
    throw Error("Unexpected initial message from Host");
  }

  // Reached only once the host has admitted the session; awaited, so no session is handed back
  // before the callback has finished.
  if (options.on_authenticated) {
    auto job = std::move(options.on_authenticated);
    co_await run_blocking([job = std::move(job)] { job(); });
  }

  AuthenticatedSession session;
  // These calls need result and options, which are moved away below, so they must come first. The
  // adjusted file_transfer travels on inside options.
  session.grants = derive_grants(result, options.file_transfer);
  adjust_file_transfer(options.file_transfer, session.grants);
  if (!result.supports_hid_keyboard()) {
    log::info(kTarget, "Host does not advertise portable keyboard support; rebuild host to enable keyboard input");
  }
  session.options = std::move(options);
  session.stream = std::move(stream);
  session.auth_result = std::move(result);
  co_return session;
}

boost::asio::awaitable<void> run_controller(ControllerOptions options) {
  const bool headless = options.headless;
  std::optional<AuthenticatedSession> admitted;
  if (options.stop && !headless) {
    // Copied first because call arguments are evaluated in no fixed order: reading options.stop
    // within the call could find options already moved from.
    const OneShot stop = *options.stop;
    admitted = co_await until_stopped(connect_and_authenticate(std::move(options)), stop);
    // No value means stop fired first; returning here makes that a normal end.
    if (!admitted) {
      log::info(kTarget, "Controller closed");
      co_return;
    }
  } else {
    admitted = co_await connect_and_authenticate(std::move(options));
  }
  AuthenticatedSession session = std::move(*admitted);
  if (headless) {
    co_await run_headless(std::move(session));
  } else {
    co_await run_viewer(std::move(session));
  }
}

}  // namespace loomview::controller
