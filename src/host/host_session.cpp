#include "host/host_session.h"

#include "common/blocking.h"
#include "common/log.h"
#include "common/one_shot.h"
#include "common/spawn.h"
#include "host/window_minimise.h"
#include "transport/transport_error.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace loomview::host {
namespace {

namespace asio = boost::asio;
using host_service::HostServiceClient;

// One task of the session: its cancellation and the signal of its end. Both outlive the session's
// frame through shared ownership, since a cancelled session leaves its tasks to finish by themselves.
struct SessionTask {
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  OneShot done;

  void start(const asio::any_io_executor& executor, asio::awaitable<void> body, OneShot any_done) {
    asio::co_spawn(executor, settled(std::move(body)),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel = cancel, done = done, any_done](std::exception_ptr) {
                     // The outcome is discarded: the task logs what matters itself.
                     done.fire();
                     any_done.fire();
                   }));
  }
  // Only on the session's strand, and only while the task runs.
  void stop() {
    if (!done.fired()) cancel->emit(asio::cancellation_type::terminal);
  }
};

// What must be undone whichever way the session ends, normally, by an error or cancelled; in this
// order: the flag (the supervision stops by itself), the console display mode, the keep-awake,
// the host-service client last.
struct Teardown {
  std::shared_ptr<SessionSharedState> shared;
  std::shared_ptr<SharedConsoleResolution> console;
  bool console_restored = false;
  std::optional<DisplayWake> wake;
  std::optional<HostServiceClient> client;
  std::function<void(const HostServiceClient&)> close_client;

  Teardown() = default;
  Teardown(const Teardown&) = delete;
  Teardown& operator=(const Teardown&) = delete;

  void restore_console() noexcept {
    if (!console || console_restored) return;
    console_restored = true;
    try {
      std::lock_guard lock(console->mutex);
      restore_console_resolution(console->state);
    } catch (...) {
      // Best effort: the display keeps its mode.
    }
  }
  void close_host_service() noexcept {
    if (!client) return;
    try {
      if (close_client) close_client(*client);
    } catch (...) {
    }
    client.reset();
  }

  ~Teardown() {
    if (shared) shared->set_running(false);
    restore_console();
    wake.reset();
    close_host_service();
  }
};

asio::awaitable<void> session_body(HostSessionInputs in, HostSessionServices sv) {
  // The writer is made on the stream at once: authentication writes through it.
  transport::StreamPtr stream = std::move(in.stream);
  transport::FrameWriter writer = transport::new_frame_writer(stream);

  // Until the result is out, frames are held to the small limit.
  AuthOutcome outcome;
  {
    UnauthenticatedReader limited(*stream, kMaxUnauthenticatedFrameLen);
    AuthRequest request;
    request.peer_label = in.peer_label;
    request.hasher = in.hasher;
    request.password_hash = in.password_hash;
    request.attempts = in.attempts;
    request.policy = in.policy;
    request.transfer_enabled = in.file_transfer.transfer_enabled;
    request.synthetic = in.synthetic;
    request.tls = in.tls;
    request.answered = std::move(in.answered);
    request.accepted = std::move(in.accepted);
    outcome = co_await authenticate_controller(limited, writer, request, sv.auth);
  }
  in.password_hash.clear();
  const proto::SessionPermissions granted = outcome.granted;
  in.file_transfer.transfer_enabled = granted.allow_file_transfer();

  Teardown teardown;
  teardown.close_client = sv.close_host_service;
  teardown.client = outcome.host_service;

  // The display is kept awake for the session (not for the synthetic picture); a failure only warns.
  try {
    if (auto wake = sv.start_display_wake(in.synthetic)) teardown.wake.emplace(std::move(*wake));
  } catch (const std::exception& e) {
    log::warn(kSessionLogTarget, "Cannot wake host display: {}", e.what());
  }

  // A controller that may type or point finds the desktop: the host's windows are minimised.
  if (!in.synthetic && !granted.view_only() && (granted.allow_keyboard() || granted.allow_mouse())) {
    const auto* show = &sv.show_host_desktop;
    std::optional<Error> failed = co_await run_blocking([show]() -> std::optional<Error> {
      try {
        (*show)();
      } catch (const Error& e) {
        return e;
      }
      return std::nullopt;
    });
    if (failed) log::warn(kSessionLogTarget, "Cannot show host desktop: {}", failed->chain());
  }

  // The capturer decides the geometry that the shared state, input and supervision use.
  std::unique_ptr<capture::ScreenCapturer> capturer =
      in.synthetic ? std::make_unique<capture::SyntheticCapturer>(in.width, in.height) : sv.desktop_capturer();
  const capture::DisplayInfo display = capturer->display_info();
  auto shared = std::make_shared<SessionSharedState>(CaptureGeometry{display.width, display.height}, in.synthetic);
  teardown.shared = shared;
  log::info(kSessionLogTarget, "Active capture display: {} ({}x{})", display.name, display.width, display.height);

  // Input goes to the synthetic back end for a synthetic picture, to the real desktop otherwise.
  const bool synthetic_source = in.synthetic || display.name.find("Synthetic") != std::string::npos;
  auto injector =
      std::make_unique<input::InputInjector>(sv.input_backend(synthetic_source, display.width, display.height));

  // The outgoing channel; the running flag is already set, from the creation of the shared state.
  auto channel = make_channel<proto::SessionMessage>(kHostOutgoingCapacity);

  // The writer drains the channel to the controller; the first task to end ends the session.
  const auto executor = co_await asio::this_coro::executor;
  OneShot any_done;
  SessionTask writer_task;
  writer_task.start(executor, framed_writer_task(std::move(writer), std::move(channel.receiver), shared), any_done);

  SessionTask handler_task;
  SupervisionHandle supervision;
  files::FileSessionPtr file_session_ref;  // cancelled when the session closes
  try {
    // One console-mode record, shared by the supervision and the handler, restored at the end.
    auto console = std::make_shared<SharedConsoleResolution>(sv.new_console_state());
    teardown.console = console;

    // The supervision captures, encodes and queues the screen on its own thread.
    SupervisionInputs sup;
    sup.host_service = sv.supervision_host_service(host_service::clone_host_service_client(outcome.host_service));
    sup.recording = in.recording;
    sup.console_state = console;
    sup.shared = shared;
    sup.capturer = std::move(capturer);
    sup.outgoing = channel.sender;
    sup.display_width = display.width;
    sup.display_height = display.height;
    sup.machine = sv.supervision_machine;
    supervision = start_host_session_supervision(std::move(sup));

    // A failure here is a start-up failure: the supervision stops by itself.
    clipboard::ClipboardWorker clipboard = sv.start_clipboard(channel.sender, synthetic_source);
    files::FileSessionPtr file_session;
    if (sv.start_file_session) file_session = sv.start_file_session(channel.sender, in.file_transfer, true);
    file_session_ref = file_session;

    // The handler reads the controller's frames with everything granted to it.
    ControllerHandlerInputs handler;
    handler.granted = granted;
    handler.synthetic = in.synthetic;
    handler.host_service = sv.handler_host_service(host_service::clone_host_service_client(outcome.host_service));
    handler.injector = std::move(injector);
    handler.shared = shared;
    handler.clipboard = std::move(clipboard);
    handler.file_session = std::move(file_session);
    handler.outgoing = channel.sender;
    handler.console = console;
    handler.machine = sv.handler_machine;
    handler.reader = std::move(stream);
    handler_task.start(executor, handle_controller_message(std::move(handler)), any_done);
  } catch (...) {
    shared->set_running(false);
    writer_task.stop();
    throw;
  }
  channel.sender.reset();

  // A cancelled session stops its tasks without waiting for them, but it still waits for
  // the supervision before the console mode goes back, so that the supervision cannot change the
  // mode afterwards; nothing cancels that wait.
  std::exception_ptr cancelled;
  try {
    co_await any_done.async_wait();
  } catch (...) {
    cancelled = std::current_exception();
  }
  shared->set_running(false);
  if (file_session_ref) file_session_ref->cancel_session();
  file_session_ref.reset();
  handler_task.stop();
  writer_task.stop();
  if (!cancelled) {
    try {
      co_await handler_task.done.async_wait();
      co_await writer_task.done.async_wait();
    } catch (...) {
      cancelled = std::current_exception();
      handler_task.stop();
      writer_task.stop();
    }
  }
  if (cancelled) {
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
  }
  co_await supervision.wait();
  teardown.restore_console();
  if (cancelled) std::rethrow_exception(cancelled);
  log::info(kSessionLogTarget, "Host session with {} concluded", in.peer_label);
  // The keep-awake stops, then the host-service client is closed.
}

}  // namespace

HostSessionServices HostSessionServices::defaults() {
  HostSessionServices s;
  s.auth = AuthServices::defaults();
  s.start_display_wake = [](bool skip) { return start_display_wake_thread(skip); };
  s.show_host_desktop = [] { host::show_host_desktop(); };
  s.desktop_capturer = [] { return std::make_unique<capture::WindowsCapturer>(); };
  s.input_backend = [](bool recording, std::uint64_t width,
                       std::uint64_t height) -> std::unique_ptr<input::InputBackend> {
    if (recording) return std::make_unique<input::RecordingInputBackend>(width, height);
    return std::make_unique<input::SendInputBackend>(platform::make_input_sink(), width, height);
  };
  s.start_clipboard = [](Sender<proto::SessionMessage> outgoing, bool in_memory) {
    return clipboard::start_host_clipboard(std::move(outgoing), in_memory);
  };
  s.start_file_session = [](Sender<proto::SessionMessage> outgoing, const files::FileTransferOptions& options,
                            bool host_side) -> files::FileSessionPtr {
    return files::start_file_session(std::move(outgoing), options, host_side);
  };
  s.new_console_state = [] { return new_console_resolution(); };
  s.supervision_host_service = [](const HostServiceClient& client) { return host::supervision_host_service(client); };
  s.handler_host_service = [](const HostServiceClient& client) { return host_service_access(client); };
  s.close_host_service = [](const HostServiceClient& client) { host_service::close_host_service_client(client); };
  s.supervision_machine = SupervisionMachine::defaults();
  s.handler_machine = HandlerMachine::defaults();
  return s;
}

asio::awaitable<void> serve_host_session(HostSessionInputs inputs, HostSessionServices services) {
  // The session and its tasks share one strand, so that stopping a task never races with it.
  const auto executor = co_await asio::this_coro::executor;
  co_await run_on_strand(asio::make_strand(executor), session_body(std::move(inputs), std::move(services)));
}

asio::awaitable<void> framed_writer_task(transport::FrameWriter writer, Receiver<proto::SessionMessage> outgoing,
                                         std::shared_ptr<SessionSharedState> shared) {
  // Held as locals, so that the stream and the channel are released as soon as the task returns.
  transport::FrameWriter w = std::move(writer);
  Receiver<proto::SessionMessage> rx = std::move(outgoing);
  for (;;) {
    std::optional<proto::SessionMessage> message = co_await rx.async_receive();
    if (!message) break;
    if (!shared->running()) break;
    try {
      co_await transport::write_message(w, *message);
    } catch (const Error& e) {
      log::error(kSessionLogTarget, "Failed to send message: {}", e.what());
      break;
    }
  }
}

asio::awaitable<boost::system::error_code> UnauthenticatedReader::read_exact(asio::mutable_buffer buffer) {
  // Frames arrive as a 4-byte length and a body; the length is checked as soon as it is complete.
  if (header_filled_ < header_.size() && body_left_ == 0 && buffer.size() > header_.size() - header_filled_) {
    // A read that spans the header and body: read the header part first.
    const std::size_t head = header_.size() - header_filled_;
    auto* bytes = static_cast<std::uint8_t*>(buffer.data());
    if (auto ec = co_await read_exact(asio::buffer(bytes, head))) co_return ec;
    co_return co_await read_exact(asio::buffer(bytes + head, buffer.size() - head));
  }
  if (auto ec = co_await inner_.read_exact(buffer)) co_return ec;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
  std::size_t n = buffer.size();
  while (n > 0) {
    if (body_left_ > 0) {
      const std::uint64_t take = std::min<std::uint64_t>(body_left_, n);
      body_left_ -= take;
      bytes += take;
      n -= take;
      continue;
    }
    header_[header_filled_++] = *bytes++;
    --n;
    if (header_filled_ == header_.size()) {
      header_filled_ = 0;
      const std::uint64_t len = (std::uint64_t{header_[0]} << 24) | (std::uint64_t{header_[1]} << 16) |
                                (std::uint64_t{header_[2]} << 8) | std::uint64_t{header_[3]};
      if (len > limit_) throw transport::TransportError::message_too_large(len);
      body_left_ = len;
    }
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> UnauthenticatedReader::write_all(std::array<asio::const_buffer, 2> buffers) {
  co_return co_await inner_.write_all(buffers);
}

}  // namespace loomview::host
