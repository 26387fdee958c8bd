#pragma once

// Opening the host service's socket and proving that the running host service serves it.

#include "host_service/host_service_settings.h"
#include "host_service/pipe_io.h"

#include <boost/asio/awaitable.hpp>

namespace loomview::host_service {

// What the service writes about itself: {"state":"running","pid":1234}.
struct ServiceStatusRecord {
  std::string state;
  std::int64_t pid = 0;
};

// Opens the socket, retrying a full backlog within the busy window; then verify_pipe_server.
// Throws the socket error or the check's text; no socket stays open after a failure.
boost::asio::awaitable<PipeSocket> connect_host_service_pipe(const HostServiceSettings& settings);

// The peer of the socket must be the running service's process and run as a service user.
// Throws "Service manager unavailable", "Host service is not installed", "Host service is not
// running" or "Untrusted service pipe" (or the error reading the peer).
void verify_pipe_server(PipeSocket& pipe, const HostServiceSettings& settings);

}  // namespace loomview::host_service
