#pragma once

// The host's reader of everything the controller sends during a session: input goes to the
// desktop (or to the host service's sign-in screen), clipboard and file messages to their workers,
// and control commands are carried out; three requests are answered with a status message.

#include "clipboard/clipboard_worker.h"
#include "common/channel.h"
#include "files/file_session.h"
#include "host/console_move.h"
#include "host/console_resolution.h"
#include "host/session_shared_state.h"
#include "host_service/host_service_client.h"
#include "input/input_injector.h"
#include "proto/session_message.h"
#include "transport/frame_stream.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace loomview::host {

inline constexpr std::string_view kSigninNeedsControl =
    "Windows sign-in requires keyboard and mouse control permission.";
inline constexpr std::string_view kSigninNotEnabled =
    "Windows sign-in helper is not enabled for this authenticated encrypted session. Install/enroll the helper on "
    "the host.";
inline constexpr std::string_view kSigninJobFailed =
    "The Windows sign-in request could not complete. Check the host service and retry.";
// Session word, then the error.
inline constexpr std::string_view kSigninFailedFormat =
    "Windows session: {}. {}. Check Zelvan Loomview Host Service and its service.log for more details.";
inline constexpr std::string_view kSigninRequestedFormat =
    "Windows sign-in requested (Windows session: {}). Close this status dialog to use the Windows sign-in screen in "
    "the same viewer. Enter your normal Windows credentials. If host policy requires it, use Send Ctrl+Alt+Del.";
inline constexpr std::string_view kConsoleNeedsControl =
    "Moving the session to the console requires keyboard and mouse control permission.";
inline constexpr std::string_view kConsoleNotEnabled =
    "The Zelvan Loomview Host Service is not enabled for this Windows account on the host.";
inline constexpr std::string_view kConsoleJobFailed = "The console request could not complete.";
inline constexpr std::string_view kCtrlAltDelSubmitted =
    "Ctrl+Alt+Del request submitted to Windows. Windows does not report whether the security screen opened.";

// What the handler asks of the host service. The blocking ones wait for the service and run on
// the blocking pool; the others return at once.
class HostServiceAccess {
 public:
  virtual ~HostServiceAccess() = default;
  virtual bool enrolled() const = 0;
  virtual bool ctrl_alt_del_allowed() const = 0;
  virtual bool signin_agent_active() = 0;
  virtual void send_signin_input(const proto::InputEvent& event) = 0;  // throws Error
  virtual std::uint8_t query_session_state() = 0;                        // blocking; 0 on failure
  virtual void check_service_enrollment() = 0;                           // blocking; throws Error
  virtual ConsoleMoveReply move_to_console(SharedConsoleResolution& console) = 0;  // blocking
  virtual void service_secure_attention() = 0;                           // blocking; throws Error
};

// Over this session's copy of the host-service client.
std::unique_ptr<HostServiceAccess> host_service_access(host_service::HostServiceClient client);

// The local machine as the handler sees it; defaults() gives the real one.
struct HandlerMachine {
  std::function<bool()> user_desktop_capturable;
  // Throws Error with the refusal text.
  std::function<void(bool synthetic, const proto::SessionPermissions& granted)> local_secure_attention;
  static HandlerMachine defaults();
};

struct ControllerHandlerInputs {
  transport::StreamPtr reader;
  proto::SessionPermissions granted;
  bool synthetic = false;
  std::unique_ptr<HostServiceAccess> host_service;
  std::unique_ptr<input::InputInjector> injector;
  std::shared_ptr<SessionSharedState> shared;
  clipboard::ClipboardWorker clipboard;
  files::FileSessionPtr file_session;
  Sender<proto::SessionMessage> outgoing;
  std::shared_ptr<SharedConsoleResolution> console;
  HandlerMachine machine = HandlerMachine::defaults();
};

// Runs until reading fails, the controller disconnects, the running flag is found false, or a
// reply cannot be queued. On every end (cancellation included) it clears the running flag and
// drops what it holds: the injector releases every key and button still held.
boost::asio::awaitable<void> handle_controller_message(ControllerHandlerInputs inputs);

// "unknown", "locked", "unlocked", "disconnected", "switching or unavailable".
std::string_view windows_session_word(std::uint8_t state);

}  // namespace loomview::host
