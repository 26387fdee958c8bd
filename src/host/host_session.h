#pragma once

// One controller connection on the host, from the first byte to the last: authentication, then the
// session's parts (capture source, input injector, the outgoing channel and its writer task, the
// supervision, the clipboard and file workers, the handler of the controller's messages), and the
// close in a fixed order once the handler or the writer ends.

#include "capture/screen_capturer.h"
#include "clipboard/clipboard_worker.h"
#include "common/channel.h"
#include "files/file_session.h"
#include "files/file_transfer_options.h"
#include "host/auth.h"
#include "host/console_resolution.h"
#include "host/controller_messages.h"
#include "host/display_wake.h"
#include "host/failed_attempt_table.h"
#include "host/password_hash.h"
#include "host/recording.h"
#include "host/session_shared_state.h"
#include "host/supervision.h"
#include "host_service/host_service_client.h"
#include "input/input_injector.h"
#include "proto/session_message.h"
#include "transport/frame_codec.h"
#include "transport/frame_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::host {

inline constexpr std::size_t kHostOutgoingCapacity = 64;
// Until the controller has proved the password it may send only this much in one frame: the
// response it owes is a few bytes, and nobody unauthenticated makes the host allocate 64 MiB.
inline constexpr std::uint64_t kMaxUnauthenticatedFrameLen = 65'536;
inline constexpr std::string_view kSessionLogTarget = "loomview_cli";

struct HostSessionInputs {
  std::string peer_label;  // the peer's IP address without the port
  files::FileTransferOptions file_transfer;
  std::string password_hash;
  std::optional<RecordingConfig> recording;
  transport::StreamPtr stream;
  std::shared_ptr<const PasswordHasher> hasher;
  std::shared_ptr<FailedAttemptTable> attempts;
  std::uint64_t width = 1280;
  std::uint64_t height = 720;
  bool synthetic = false;
  HostPolicy policy;
  bool tls = false;
  // Told when the response is in and when the password was right (the accept loop's place among
  // the connections waiting to authenticate); may be empty.
  std::function<void()> answered;
  std::function<void()> accepted;
};

// What the session uses of the rest of the host and of the machine; defaults() gives the real ones.
struct HostSessionServices {
  AuthServices auth;
  std::function<std::optional<DisplayWake>(bool skip)> start_display_wake;
  // Throws Error when the windows cannot be listed; run on the blocking pool.
  std::function<void()> show_host_desktop;
  std::function<std::unique_ptr<capture::ScreenCapturer>()> desktop_capturer;
  // recording: a synthetic source, whose input must never reach the desktop.
  std::function<std::unique_ptr<input::InputBackend>(bool recording, std::uint64_t width, std::uint64_t height)>
      input_backend;
  std::function<clipboard::ClipboardWorker(Sender<proto::SessionMessage> outgoing, bool in_memory)> start_clipboard;
  // Throws Error when the worker cannot start.
  std::function<files::FileSessionPtr(Sender<proto::SessionMessage> outgoing, const files::FileTransferOptions& options,
                                      bool host_side)>
      start_file_session;
  std::function<ConsoleResolution()> new_console_state;
  std::function<std::shared_ptr<SupervisionHostService>(const host_service::HostServiceClient&)>
      supervision_host_service;
  std::function<std::unique_ptr<HostServiceAccess>(const host_service::HostServiceClient&)> handler_host_service;
  std::function<void(const host_service::HostServiceClient&)> close_host_service;
  SupervisionMachine supervision_machine;
  HandlerMachine handler_machine;

  static HostSessionServices defaults();
};

// Runs the session to its end. Success: the session ran and closed. Throws the authentication
// outcomes and start-up failures. A cancelled session still clears its running flag, waits for the
// supervision and then restores a console display mode it changed, stops the keep-awake and closes
// the host-service client.
boost::asio::awaitable<void> serve_host_session(HostSessionInputs inputs,
                                                HostSessionServices services = HostSessionServices::defaults());

// Writes queued messages until the channel is closed, the running flag is found false when a
// message arrives, or a write fails ("Failed to send message: {}").
boost::asio::awaitable<void> framed_writer_task(transport::FrameWriter writer, Receiver<proto::SessionMessage> outgoing,
                                                std::shared_ptr<SessionSharedState> shared);

// The reading side of a connection until authentication: a frame announcing a body longer than
// the limit fails the read with "Message exceeded maximum length ({} bytes)" before the body is
// read or allocated.
class UnauthenticatedReader final : public transport::ByteStream {
 public:
  UnauthenticatedReader(transport::ByteStream& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}
  boost::asio::awaitable<boost::system::error_code> read_exact(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> write_all(
      std::array<boost::asio::const_buffer, 2> buffers) override;

 private:
  transport::ByteStream& inner_;
  std::uint64_t limit_;
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_filled_ = 0;
  std::uint64_t body_left_ = 0;
};

}  // namespace loomview::host
