/*
 * Turns calls on a client handle into commands for a worker thread and brings the answers back to
 * the caller. Starting copies the settings, builds the queue, launches the worker and waits a
 * limited time for its first status, which fixes the handle's enrolled and policy marks. Later
 * calls may be refused on those marks or on the shared agent flag before anything is posted; those
 * that need an answer send a one-slot reply channel along and wait on it. A successful console
 * move also sets a process-wide flag, which closing reads to decide whether to lock.
 */
#include "host_service/host_service_client.h"

#include "common/log.h"
#include "host_service/host_service_worker.h"

#include <thread>

namespace loomview::host_service {
namespace {

constexpr std::string_view kTarget = "loomview_host_service";

// Shared by the whole process rather than one handle, so closing any handle after a move considers
// the lock.
std::atomic<bool> g_any_console_moved{false};

// The static is initialised once even under concurrent first calls, so all users of the default
// share one probe.
std::shared_ptr<platform::ConsoleSession> system_console() {
  static const std::shared_ptr<platform::ConsoleSession> probe = platform::make_system_console_session();
  return probe;
}

std::shared_ptr<platform::ConsoleSession> console_of(const HostServiceSettings& settings) {
  return settings.console ? settings.console : system_console();
}

// A full queue is an error for the caller, never a wait; the command is then not queued.
void post(const HostServiceClient& client, HostServiceCommand command) {
  switch (client.commands.try_send(command)) {
    case TrySend::sent:
      return;
    case TrySend::full:
      throw Error("sending on a full channel");
    case TrySend::closed:
      throw Error("sending on a closed channel");
  }
}

// Posts a command carrying a fresh reply channel and waits for its one answer.
template <typename T, typename Command>
T post_and_wait(const HostServiceClient& client, Command command, std::chrono::milliseconds wait) {
  Channel<T> reply = make_channel<T>(1);
  // The command carries the sender away. If it is dropped unanswered, the wait below ends at once
  // with the closed-channel error instead of running to its limit.
  command.reply = std::move(reply.sender);
  post(client, std::move(command));
  auto [status, value] = reply.receiver.receive_for(wait);
  if (status == ReceiveStatus::timed_out) throw Error("timed out waiting on channel");
  if (!value) throw Error("channel is empty and sending half is closed");
  return std::move(*value);
}

// Unpacks a worker's outcome: a stored exception is rethrown on the calling thread with its
// original type, otherwise the value is moved out.
template <typename T>
T take(Outcome<T> outcome) {
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  return std::move(std::get<T>(outcome));
}

// A handle made without start_host_service_client has no settings of its own.
const HostServiceSettings& settings_of(const HostServiceClient& client) {
  static const HostServiceSettings defaults;
  return client.settings ? *client.settings : defaults;
}

bool in_console_session(platform::ConsoleSession& console) {
  const auto own = console.process_session_id();
  // Session 0 is where Windows runs services, without an interactive desktop, so it never counts
  // as the console session.
  if (!own || *own == 0) return false;
  const auto active = console.active_console_session_id();
  return active && *active == *own;
}

}  // namespace

HostServiceClient start_host_service_client(bool use_service) {
  return start_host_service_client(use_service, default_host_service_settings());
}

HostServiceClient start_host_service_client(bool use_service, const HostServiceSettings& settings) {
  auto shared_settings = std::make_shared<HostServiceSettings>(settings);
  // Filled in before sharing, so the handle and the worker use the same console probe.
  if (!shared_settings->console) shared_settings->console = system_console();

  Channel<HostServiceCommand> commands = make_channel<HostServiceCommand>(kCommandQueueCapacity);
  Channel<StartupStatus> status = make_channel<StartupStatus>(1);

  HostServiceClient client;
  client.commands = commands.sender;
  client.agent_active = std::make_shared<std::atomic<bool>>(false);
  client.closing = std::make_shared<std::atomic<bool>>(false);
  client.moved_to_console = std::make_shared<std::atomic<bool>>(false);
  client.settings = shared_settings;
  // Leaves the handle and its copies as the only senders, so the queue closes when the last of
  // them goes.
  commands.sender.reset();

  auto args = std::make_shared<WorkerArgs>(WorkerArgs{std::move(commands.receiver), std::move(status.sender),
                                                      client.agent_active, client.closing, use_service,
                                                      shared_settings});
  try {
    // std::function needs a copyable callable, so the closure holds a shared pointer and moves the
    // channel ends out only when it runs.
    std::function<void()> body = [args] { host_service_worker(std::move(*args)); };
    if (settings.start_thread) {
      settings.start_thread(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (const std::exception& e) {
    // A handle without a worker: every post is refused as on a closed queue.
    log::error(kTarget, "cannot start the host service worker: {}", e.what());
    // The receiver of this channel dies on return, which is what makes later posts report closed.
    // Both marks keep their default 0.
    Channel<HostServiceCommand> dead = make_channel<HostServiceCommand>(1);
    client.commands = dead.sender;
    return client;
  }
  // Gives up this function's share, so the arguments live only as long as the worker's closure
  // needs them.
  args.reset();

  auto [received, value] = status.receiver.receive_for(settings.start_wait);
  if (received == ReceiveStatus::value && value->answered) {
    client.enrolled = 1;
    // Only bit 0 counts: flags 0xFE give 0, flags 0x01 give 1. A late or unanswered status leaves
    // both marks at 0 for the life of the handle.
    client.ctrl_alt_del_allowed = (value->flags & 1) != 0 ? 1 : 0;
  }
  return client;
}

HostServiceClient clone_host_service_client(const HostServiceClient& client) { return client; }

void close_host_service_client(const HostServiceClient& client) {
  // Set before the stop is queued, so the worker already sees closing mode when it takes the stop.
  if (client.closing) client.closing->store(true);
  if (client.agent_active) client.agent_active->store(false);
  try {
    post(client, StopCommand{});
  } catch (const Error&) {
    // The worker has ended; there is nothing left to stop.
  }
  if (client.moved_to_console) client.moved_to_console->store(false);

  // A session this process moved to the console must not be left open on the physical screen.
  if (!g_any_console_moved.load()) return;
  auto console = console_of(settings_of(client));
  const auto own = console->process_session_id();
  if (!own || *own == 0) return;
  const auto active = console->active_console_session_id();
  // Locks only if this process's session is the one on the console and is unlocked: own 3 with
  // active 4 leaves the screen alone.
  if (!active || *active != *own || !console->session_unlocked(*own)) return;
  if (!console->lock_workstation()) log::warn(kTarget, "cannot lock the console session");
}

bool signin_agent_active(const HostServiceClient& client) { return client.agent_active && client.agent_active->load(); }

void send_signin_input(const HostServiceClient& client, const proto::InputEvent& event) {
  if (!signin_agent_active(client)) throw Error("Sign-in agent is inactive");
  const std::string encoded = event.SerializeAsString();
  std::vector<std::uint8_t> body(encoded.begin(), encoded.end());
  // Checked before posting, so a bad event throws to the caller and takes no queue slot.
  validate_pipe_request(kKindSigninInput, body);
  post(client, SigninInputCommand{std::move(body)});
}

capture::CapturedFrame capture_signin_frame(const HostServiceClient& client) {
  if (!signin_agent_active(client)) throw Error("Sign-in agent is inactive");
  return take(post_and_wait<Outcome<DesktopFrame>>(client, SigninFrameCommand{}, settings_of(client).reply_wait));
}

void stop_signin_agent(const HostServiceClient& client) {
  // Cleared first, so input and frame calls on every copy are refused even before the worker
  // reaches the stop.
  if (client.agent_active) client.agent_active->store(false);
  try {
    post(client, StopCommand{});
  } catch (const Error&) {
    // Nothing runs that could be stopped.
  }
}

// Does not look at the enrolled mark, so a handle whose first status was empty or late can still
// ask.
std::uint8_t query_host_service(const HostServiceClient& client) {
  try {
    return post_and_wait<std::uint8_t>(client, QueryCommand{}, settings_of(client).reply_wait);
  } catch (const Error& e) {
    log::debug(kTarget, "host service query failed: {}", e.what());
    return 0;
  }
}

void check_service_enrollment(const HostServiceClient& client) {
  if (client.enrolled != 1) throw Error("Windows host service is not enrolled for this user");
  take(post_and_wait<Outcome<std::monostate>>(client, CheckEnrollmentCommand{}, settings_of(client).enrollment_wait));
}

void send_ctrl_alt_del(const HostServiceClient& client) {
  if (client.enrolled != 1 || client.ctrl_alt_del_allowed != 1) {
    throw Error("Windows policy does not permit service Ctrl+Alt+Del");
  }
  // The worker answers with a plain yes or no here, so a refusal carries no further detail.
  if (!post_and_wait<bool>(client, CtrlAltDelCommand{}, settings_of(client).reply_wait)) {
    throw Error("Ctrl+Alt+Del unavailable");
  }
}

ConsoleMoveOutcome move_session_to_console(const HostServiceClient& client, bool on_request) {
  if (client.enrolled != 1) throw Error("Windows host service is not enrolled for this user");
  ConsoleMoveCommand command;
  command.on_request = on_request;
  const ConsoleMoveOutcome outcome =
      take(post_and_wait<Outcome<ConsoleMoveOutcome>>(client, std::move(command), settings_of(client).console_wait));
  // Only a real move sets the marks; AlreadyOnConsole and the other outcomes leave the close path
  // without a lock.
  if (outcome == ConsoleMoveOutcome::Move) {
    if (client.moved_to_console) client.moved_to_console->store(true);
    g_any_console_moved.store(true);
  }
  return outcome;
}

bool is_console_session() {
  // Answers without touching the probe until a move has happened.
  if (!g_any_console_moved.load()) return false;
  return in_console_session(*console_of(default_host_service_settings()));
}

bool any_console_moved() { return g_any_console_moved.load(); }

void reset_console_moved_for_testing() { g_any_console_moved.store(false); }

}  // namespace loomview::host_service
