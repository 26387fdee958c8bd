/*
 * Opens the host service's socket and hands it over only after matching the process at the other
 * end against the service's status record. The connect loop waits out a full backlog, wraps the
 * raw handle in an asio socket and then runs the check. The check reads the peer's identity from
 * the socket, reads the record from disk and compares the two.
 */
#include "host_service/service_connection.h"

#include "common/log.h"
#include "platform/host_service_socket.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace loomview::host_service {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "loomview_host_service";
constexpr std::size_t kMaxRecordBytes = 4096;

bool is_service_uid(const HostServiceSettings& settings, std::uint32_t uid) {
  return std::find(settings.service_uids.begin(), settings.service_uids.end(), uid) != settings.service_uids.end();
}

ServiceStatusRecord read_status_record(const HostServiceSettings& settings) {
  const platform::OwnedFile file = platform::read_owned_file(settings.status_path, kMaxRecordBytes);
  // A missing file is tested before a read error, because it alone means that the service is not
  // installed.
  if (!file.found) throw Error("Host service is not installed");
  if (file.error) {
    log::debug(kTarget, "cannot read the service record: {}", file.error.message());
    throw Error("Service manager unavailable");
  }
  // A record that someone else could have written says nothing about the service.
  if (!is_service_uid(settings, file.owner_uid) || file.writable_by_others) {
    log::warn(kTarget, "service record is not owned by the service user");
    throw Error("Service manager unavailable");
  }
  ServiceStatusRecord record;
  // Invalid JSON, a missing key and a wrong value type all throw from this block and end in the
  // same error.
  try {
    const auto json = nlohmann::json::parse(file.contents);
    record.state = json.at("state").get<std::string>();
    record.pid = json.at("pid").get<std::int64_t>();
  } catch (const nlohmann::json::exception& e) {
    log::debug(kTarget, "malformed service record: {}", e.what());
    throw Error("Service manager unavailable");
  }
  return record;
}

}  // namespace

void verify_pipe_server(PipeSocket& pipe, const HostServiceSettings& settings) {
  platform::PeerIdentity peer;
  try {
    peer = platform::local_stream_peer(pipe.native_handle());
  } catch (const std::system_error& e) {
    throw Error(HostServiceErrorKind::io, e.code().message());
  }
  const ServiceStatusRecord record = read_status_record(settings);
  if (record.state != "running" || record.pid <= 0) throw Error("Host service is not running");
  // Both must match: the pid ties the peer to the recorded process, and the uid ties it to a
  // configured service user.
  if (peer.pid != record.pid || !is_service_uid(settings, peer.uid)) {
    log::warn(kTarget, "host service socket is served by another process");
    throw Error("Untrusted service pipe");
  }
}

asio::awaitable<PipeSocket> connect_host_service_pipe(const HostServiceSettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + settings.busy_window;
  platform::LocalConnect attempt;
  for (;;) {
    attempt = platform::connect_local_stream(settings.socket_path);
    // Only a busy socket is retried. The deadline is tested after an attempt, so even a zero
    // window gives one try, and the last error is kept for the report.
    if (attempt.status != platform::LocalConnectStatus::busy || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(executor, settings.busy_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (attempt.status != platform::LocalConnectStatus::connected) {
    throw Error(HostServiceErrorKind::io, attempt.error.message());
  }
  PipeSocket pipe(executor);
  try {
    // Until assign succeeds the raw handle has no owner, so the failure path closes it by hand;
    // afterwards the socket closes it.
    pipe.assign(asio::local::stream_protocol(), attempt.handle);
  } catch (const boost::system::system_error& e) {
    platform::close_local_stream(attempt.handle);
    throw Error(HostServiceErrorKind::io, e.code().message());
  }
  // A socket that fails the check is closed when it goes out of scope here.
  verify_pipe_server(pipe, settings);
  co_return pipe;
}

}  // namespace loomview::host_service
