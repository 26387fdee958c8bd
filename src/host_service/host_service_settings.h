#pragma once

// Where the privileged host service is found, whom it must run as, and how long each step may take.
// Production uses the defaults; tests point the paths at a temporary folder and scale the times down.

#include "platform/console_session.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace loomview::host_service {

struct HostServiceSettings {
  // The service's socket and the record of its state and process id, both in a root-owned folder.
  std::filesystem::path socket_path = "/run/loomview-host/host.sock";
  std::filesystem::path status_path = "/run/loomview-host/service.json";
  // Users the service may run as; the socket's peer and the record's owner must be one of them.
  std::vector<std::uint32_t> service_uids = {0};

  // Connecting: a full backlog is retried every busy_pause until busy_window has passed.
  std::chrono::milliseconds busy_window = std::chrono::seconds{4};
  std::chrono::milliseconds busy_pause = std::chrono::milliseconds{50};
  // One request's write and read together.
  std::chrono::milliseconds request_timeout = std::chrono::seconds{4};
  std::chrono::milliseconds console_request_timeout = std::chrono::seconds{25};
  // How long the caller waits for the worker.
  std::chrono::milliseconds start_wait = std::chrono::seconds{5};
  std::chrono::milliseconds reply_wait = std::chrono::seconds{5};  // status, sign-in frame, Ctrl+Alt+Del
  std::chrono::milliseconds enrollment_wait = std::chrono::seconds{9};
  std::chrono::milliseconds console_wait = std::chrono::seconds{30};

  // The console-session probe; null means this system's.
  std::shared_ptr<platform::ConsoleSession> console;
  // Starts the worker thread (detached); null means std::thread. Tests replace it to see a failure.
  std::function<void(std::function<void()>)> start_thread;
};

// The settings that start_host_service_client(bool) and is_console_session() use.
HostServiceSettings default_host_service_settings();
void set_default_host_service_settings(HostServiceSettings settings);

}  // namespace loomview::host_service
