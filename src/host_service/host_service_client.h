#pragma once

// The host session's handle on the privileged host service. Each handle has its own worker thread
// (see host_service_worker.h); the operations refuse locally when the service cannot help, post one
// command without ever blocking on the queue, and where they need an answer wait for it with a
// limit of their own. The waiting ones block the calling thread: call them from threads that may
// block, never from a coroutine of a session's run time.

#include "capture/captured_frame.h"
#include "host_service/console_move_outcome.h"
#include "host_service/host_service_commands.h"
#include "host_service/host_service_settings.h"
#include "proto/session.pb.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace loomview::host_service {

struct HostServiceClient {
  Sender<HostServiceCommand> commands;
  // Shared by every copy and the worker.
  std::shared_ptr<std::atomic<bool>> agent_active;
  std::shared_ptr<std::atomic<bool>> closing;
  std::shared_ptr<std::atomic<bool>> moved_to_console;
  // Fixed when the handle is made, from the service's first status reply.
  std::uint8_t enrolled = 0;              // 1: the service is enabled for this account
  std::uint8_t ctrl_alt_del_allowed = 0;  // 1: enrolled, and policy lets the service send it
  std::shared_ptr<const HostServiceSettings> settings;
};

// Never fails: without a service (or with use_service false) both marks are 0.
HostServiceClient start_host_service_client(bool use_service);
HostServiceClient start_host_service_client(bool use_service, const HostServiceSettings& settings);

// A copy acting on the same worker, sharing the queue and the flags.
HostServiceClient clone_host_service_client(const HostServiceClient& client);

// The end of the session's use of the service: closing mode, the stop request, and the lock of a
// console session that a move of this process put on the console.
void close_host_service_client(const HostServiceClient& client);

bool signin_agent_active(const HostServiceClient& client);

// Queued without waiting for the service.
void send_signin_input(const HostServiceClient& client, const proto::InputEvent& event);

// Waits up to the reply wait (5 s).
capture::CapturedFrame capture_signin_frame(const HostServiceClient& client);

// Gives up the sign-in agent; the handle stays usable.
void stop_signin_agent(const HostServiceClient& client);
inline void stop_host_service_client(const HostServiceClient& client) { stop_signin_agent(client); }

// The service's view of this session's lock state (0 unknown ... 4 switching); 0 on any failure.
std::uint8_t query_host_service(const HostServiceClient& client);

// Starts the sign-in agent; waits up to 9 s.
void check_service_enrollment(const HostServiceClient& client);

// Waits up to 5 s.
void send_ctrl_alt_del(const HostServiceClient& client);

// on_request: the viewer asked (rather than the host's own move of a disconnected session).
// Waits up to 30 s.
ConsoleMoveOutcome move_session_to_console(const HostServiceClient& client, bool on_request);

// True only after a console move in this process, while this process runs in the console session.
bool is_console_session();

// Whether any handle of this process moved its session to the console (never cleared).
bool any_console_moved();
// Tests only: forget the move, as at process start.
void reset_console_moved_for_testing();

}  // namespace loomview::host_service
