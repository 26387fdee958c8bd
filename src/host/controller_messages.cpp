/*
 * Reads a controller's messages one at a time and finishes each before reading the next, so a slow
 * request holds up the input behind it. Input passes the permission checks, then the gate and
 * desktop checks, and ends at the injector or the sign-in agent; clipboard and file messages are
 * handed to their own workers. Three control requests build a Reply that goes back through the
 * outgoing channel, with the blocking service calls run on a pool. The shared session state ties
 * this together: its running flag ends the loop and its gate holds input back.
 */
#include "host/controller_messages.h"

#include "common/blocking.h"
#include "common/error.h"
#include "common/log.h"
#include "host/secure_attention.h"
#include "platform/desktop_probe.h"
#include "transport/frame_codec.h"

#include <fmt/format.h>

namespace loomview::host {
namespace {

constexpr std::string_view kLogTarget = "loomview_cli";

// Adapter that owns one client and passes it to the free functions of the service code, so that
// Handler works against the interface and tests can replace it.
class ClientAccess final : public HostServiceAccess {
 public:
  explicit ClientAccess(host_service::HostServiceClient client) : client_(std::move(client)) {}
  bool enrolled() const override { return client_.enrolled == 1; }
  bool ctrl_alt_del_allowed() const override { return client_.ctrl_alt_del_allowed == 1; }
  bool signin_agent_active() override { return host_service::signin_agent_active(client_); }
  void send_signin_input(const proto::InputEvent& event) override { host_service::send_signin_input(client_, event); }
  std::uint8_t query_session_state() override { return host_service::query_host_service(client_); }
  void check_service_enrollment() override { host_service::check_service_enrollment(client_); }
  ConsoleMoveReply move_to_console(SharedConsoleResolution& console) override {
    return move_host_session_to_console(client_, console);
  }
  // The host:: prefix is required: inside this class the bare name finds this member, which takes
  // no argument, and not the free function.
  void service_secure_attention() override { host::service_secure_attention(client_); }

 private:
  host_service::HostServiceClient client_;
};

struct Reply {
  std::string message;
  bool succeeded = false;
};

proto::SessionMessage status_message(proto::ControlCommand command, const Reply& reply) {
  auto m = proto::control_message(command);
  m.mutable_control()->set_message(reply.message);
  m.mutable_control()->set_succeeded(reply.succeeded);
  return m;
}

// Clears the running flag however the handler ends, cancellation included.
struct RunningGuard {
  std::shared_ptr<SessionSharedState> shared;
  ~RunningGuard() {
    if (shared) shared->set_running(false);
  }
};

class Handler {
 public:
  explicit Handler(ControllerHandlerInputs& in) : in_(in) {}

  // False when the handler must end.
  boost::asio::awaitable<bool> handle(const proto::SessionMessage& message) {
    switch (message.payload_case()) {
      case proto::SessionMessage::kControl:
        co_return co_await control(message.control());
      case proto::SessionMessage::kInputEvent:
        input(message.input_event());
        co_return true;
      case proto::SessionMessage::kClipboard:
        // Without the grant the content is dropped without a reply and the session goes on.
        if (perms().allow_clipboard()) {
          clipboard::send_clipboard_command(in_.clipboard, clipboard::Apply{message.clipboard()});
        }
        co_return true;
      case proto::SessionMessage::kFileTransfer:
        // The file session refuses all of it while its transfer switch is off.
        if (in_.file_session) files::queue_file_command(*in_.file_session, message.file_transfer());
        co_return true;
      default:
        co_return true;
    }
  }

 private:
  const proto::SessionPermissions& perms() const { return in_.granted; }
  // View-only overrides the other two flags, and one device is not enough: a keyboard-only grant
  // gives false here although its key events are still injected.
  bool full_control() const { return !perms().view_only() && perms().allow_keyboard() && perms().allow_mouse(); }

  void input(const proto::InputEvent& event) {
    if (perms().view_only()) return;
    switch (event.event_case()) {
      case proto::InputEvent::kKey:
        if (!perms().allow_keyboard()) return;
        break;
      case proto::InputEvent::kMouseMove:
      case proto::InputEvent::kMouseButton:
      case proto::InputEvent::kMouseScroll:
        if (!perms().allow_mouse()) return;
        break;
      default:
        // An input message with no event set stops here, before the gate check, so it does not
        // cause a release of held keys.
        return;
    }
    if (!in_.synthetic) {
      // The order spares calls: a closed gate decides alone, and the agent is asked only if the
      // desktop cannot be captured. A synthetic session skips all of it.
      if (!in_.shared->input_gate() ||
          (!in_.machine.user_desktop_capturable() && !in_.host_service->signin_agent_active())) {
        // Keys pressed before the block would otherwise stay down, since their key-up events are
        // dropped here too.
        in_.injector->release_all_inputs();
        return;
      }
    }
    const auto g = in_.shared->geometry();
    in_.injector->set_input_geometry(g.width, g.height);
    if (in_.host_service->signin_agent_active()) {
      try {
        in_.host_service->send_signin_input(event);
        // Tracked only after a successful send: the injector then knows the key is down and
        // releases it later, though it did not press it itself. If the send throws, nothing is
        // recorded.
        in_.injector->track_pressed_input(event);
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "Windows sign-in input unavailable: {}", e.what());
      }
      return;
    }
    try {
      in_.injector->inject_input(event);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "Input injection failed: {}", e.what());
    }
  }

  boost::asio::awaitable<bool> control(const proto::ControlMessage& message) {
    const auto command = proto::control_command(message);
    switch (command) {
      case proto::WindowsSignin: {
        Reply reply = co_await windows_signin();
        if (!co_await queue(status_message(proto::WindowsSigninStatus, reply))) co_return false;
        // Leaves the switch and so reaches the log line below; the other two requests return from
        // their cases and are not logged there.
        break;
      }
      case proto::MoveToConsole: {
        Reply reply = co_await move_to_console();
        co_return co_await queue(status_message(proto::MoveToConsoleStatus, reply));
      }
      case proto::SendSecureAttention: {
        Reply reply = co_await secure_attention();
        co_return co_await queue(status_message(proto::SecureAttentionStatus, reply));
      }
      default:
        break;
    }
    if (perms().allow_clipboard()) {
      switch (command) {
        case proto::EnableClipboardSync:
          clipboard::send_clipboard_command(in_.clipboard, clipboard::SetSync{true});
          break;
        case proto::DisableClipboardSync:
          clipboard::send_clipboard_command(in_.clipboard, clipboard::SetSync{false});
          break;
        case proto::RequestClipboard:
          clipboard::send_clipboard_command(in_.clipboard, clipboard::Request{});
          break;
        case proto::ClipboardStatus:
          log::warn(kLogTarget, "Peer clipboard status: {}", message.message());
          break;
        default:
          break;
      }
    }
    if (command == proto::ChangeResolution && in_.console) {
      // No co_await runs inside this block, so the mutex is not held while the coroutine is
      // suspended.
      std::lock_guard lock(in_.console->mutex);
      set_controller_display_size(in_.console->state, message.target_width(), message.target_height());
    }
    log::info(kLogTarget, "Received control command: {}", proto::control_command_name(command));
    co_return command != proto::DisconnectSession;
  }

  // Waits for room; false when the channel is closed.
  boost::asio::awaitable<bool> queue(proto::SessionMessage message) {
    co_return co_await in_.outgoing.async_send(std::move(message));
  }

  boost::asio::awaitable<Reply> windows_signin() {
    // Both refusals come before the gate is closed, so a refused request leaves input flowing.
    if (!full_control()) co_return Reply{std::string(kSigninNeedsControl), false};
    if (!in_.host_service->enrolled()) co_return Reply{std::string(kSigninNotEnabled), false};
    in_.shared->set_input_gate(false);  // input waits until the supervision streams again

    struct Outcome {
      std::uint8_t state = 0;
      std::optional<std::string> error;
    };
    // Pointer captures only (see run_blocking's callers).
    HostServiceAccess* service = in_.host_service.get();
    Outcome outcome;
    try {
      outcome = co_await run_blocking([service] {
        Outcome o;
        o.state = service->query_session_state();
        try {
          service->check_service_enrollment();
        } catch (const Error& e) {
          // An Error here is a refusal, reported together with the state already read. Another
          // exception type, or anything thrown by the query, leaves the job and ends in the
          // general failure text.
          o.error = e.what();
        }
        return o;
      });
    } catch (const std::exception&) {
      co_return Reply{std::string(kSigninJobFailed), false};
    }
    // State 1 with an error gives a text that starts with "Windows session: locked" and goes on
    // with the error; state 2 without one gives the requested text with "unlocked".
    const auto word = windows_session_word(outcome.state);
    if (outcome.error) co_return Reply{fmt::format(fmt::runtime(kSigninFailedFormat), word, *outcome.error), false};
    co_return Reply{fmt::format(fmt::runtime(kSigninRequestedFormat), word), true};
  }

  boost::asio::awaitable<Reply> move_to_console() {
    if (in_.synthetic || !full_control()) co_return Reply{std::string(kConsoleNeedsControl), false};
    if (!in_.host_service->enrolled()) co_return Reply{std::string(kConsoleNotEnabled), false};
    HostServiceAccess* service = in_.host_service.get();
    SharedConsoleResolution* console = in_.console.get();
    try {
      auto r = co_await run_blocking([service, console] { return service->move_to_console(*console); });
      co_return Reply{r.message, r.succeeded};
    } catch (const std::exception&) {
      co_return Reply{std::string(kConsoleJobFailed), false};
    }
  }

  boost::asio::awaitable<Reply> secure_attention() {
    std::optional<std::string> error;
    // The service route needs all of these. With one lacking, such as a keyboard-only grant or no
    // Ctrl+Alt+Del mark, the local route gets the permissions and answers by returning or
    // throwing.
    if (!in_.synthetic && full_control() && in_.host_service->enrolled() && in_.host_service->ctrl_alt_del_allowed()) {
      HostServiceAccess* service = in_.host_service.get();
      try {
        error = co_await run_blocking([service]() -> std::optional<std::string> {
          try {
            service->service_secure_attention();
            return std::nullopt;
          } catch (const Error& e) {
            return std::string(e.what());
          }
        });
      } catch (const std::exception&) {
        error = std::string(kSasWorkerUnavailable);
      }
    } else {
      try {
        in_.machine.local_secure_attention(in_.synthetic, perms());
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    if (error) co_return Reply{*error, false};
    co_return Reply{std::string(kCtrlAltDelSubmitted), true};
  }

  ControllerHandlerInputs& in_;
};

}  // namespace

std::string_view windows_session_word(std::uint8_t state) {
  // Values past 4 have no word of their own, so 7 is treated as 0, the same value a failed query
  // gives, before the cast.
  if (state > 4) state = 0;
  return platform::to_text(static_cast<platform::SessionLockState>(state));
}

std::unique_ptr<HostServiceAccess> host_service_access(host_service::HostServiceClient client) {
  return std::make_unique<ClientAccess>(std::move(client));
}

HandlerMachine HandlerMachine::defaults() {
  HandlerMachine m;
  m.user_desktop_capturable = [] { return platform::process_desktop_probes().user_desktop_capturable(); };
  m.local_secure_attention = [](bool synthetic, const proto::SessionPermissions& granted) {
    // Qualified because the bare name would find the member of HandlerMachine that is being
    // assigned here.
    host::local_secure_attention(synthetic, granted);
  };
  return m;
}

boost::asio::awaitable<void> handle_controller_message(ControllerHandlerInputs inputs) {
  RunningGuard guard{inputs.shared};
  // The grant holds on every path: without file transfer the file session refuses everything.
  if (inputs.file_session && !inputs.granted.allow_file_transfer()) inputs.file_session->set_transfer_enabled(false);
  // Keeps a reference to the by-value parameter, which lives in this coroutine's frame as long as
  // the handler does.
  Handler handler(inputs);
  // Tested before each read, so a message already being handled is finished even after the flag is
  // cleared.
  while (inputs.shared->running()) {
    proto::SessionMessage message;
    try {
      message = co_await transport::read_message(*inputs.reader);
    } catch (const Error& e) {
      // An Error from the read, end of stream included, is an ordinary end. Exceptions of other
      // types leave the coroutine, and the guard clears the flag on the way.
      log::info(kLogTarget, "Client disconnected: {}", e.what());
      break;
    }
    if (!co_await handler.handle(message)) break;
  }
  // Dropped here, before the running flag is cleared: held keys and buttons are released first.
  inputs.injector.reset();
}

}  // namespace loomview::host
