#pragma once

// The thread that owns one client's connection to the host service and carries out its commands
// one at a time, on a single-threaded run time of its own.

#include "host_service/host_service_commands.h"
#include "host_service/host_service_settings.h"
#include "host_service/pipe_io.h"

#include <atomic>
#include <memory>

namespace loomview::host_service {

struct WorkerArgs {
  Receiver<HostServiceCommand> commands;
  Sender<StartupStatus> status;
  std::shared_ptr<std::atomic<bool>> agent_active;
  std::shared_ptr<std::atomic<bool>> closing;
  bool use_service = false;
  std::shared_ptr<const HostServiceSettings> settings;
};

// The thread body: start-up status, then commands until every sender is gone.
void host_service_worker(WorkerArgs args);

// One request with its time-out and reply checks; returns the reply body.
boost::asio::awaitable<std::vector<std::uint8_t>> host_service_request(PipeSocket& pipe, std::uint8_t kind,
                                                                       std::span<const std::uint8_t> body,
                                                                       const HostServiceSettings& settings);

}  // namespace loomview::host_service
