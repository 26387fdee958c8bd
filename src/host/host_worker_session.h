#pragma once

// The host side of a session the launcher has already approved: the routed controller connection
// arrives on a session listener, and one host session is served on it (or, when the request asks
// for it, any number, like the command-line host), until the session ends or the launcher stops.

#include "common/one_shot.h"
#include "files/file_transfer_options.h"
#include "host/auth.h"
#include "host/host_session.h"
#include "host/recording.h"
#include "transport/tls_config.h"
#include "transport/timed_steps.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace loomview::host {

// The worker's fixed choices for its sessions; tests shorten the waits or switch capture to
// synthetic, the worker uses the defaults.
struct HostWorkerOptions {
  std::chrono::steady_clock::duration controller_wait = transport::kWaitingForApprovedController.deadline;
  std::chrono::steady_clock::duration verification = transport::kVerifyingController.deadline;
  bool synthetic = false;
  std::uint64_t width = 1280;
  std::uint64_t height = 720;
  files::FileTransferOptions file_transfer = files::default_file_transfer_options();
};

struct ApprovedController {
  boost::asio::ip::tcp::acceptor listener;
  // The address our route's bridge connects from. When given, only that peer is taken: the
  // listener is on loopback, where any local process could connect first. None for a plain
  // listener on the host's own address, where the first connection is the controller.
  std::optional<boost::asio::ip::tcp::endpoint> bridge_source;
  std::string password;
  HostPolicy policy;
  std::optional<RecordingConfig> recording;
  transport::ServerConfig tls;  // none: plain TCP
};

// One approved controller: waits for its connection, verifies TLS when configured, then runs one
// host session with the password as its challenge and returns the session's result.
boost::asio::awaitable<void> serve_approved_controller(ApprovedController controller, HostWorkerOptions options = {},
                                                       HostSessionServices services = HostSessionServices::defaults());

struct HostWorkerSession {
  ApprovedController controller;
  // false: serve controllers like the command-line host (no recording, one shared lockout table).
  bool attended_once = true;
};

// The host side raced against stop: the host side's result, or success at once when stop fires
// first (the host side is dropped where it stands).
boost::asio::awaitable<void> run_host_worker_session(HostWorkerSession session, OneShot stop,
                                                     HostWorkerOptions options = {},
                                                     HostSessionServices services = HostSessionServices::defaults());

}  // namespace loomview::host
