/*
 * Two coroutines carry session messages between framed streams and in-process channels: one drains
 * a queue into a FrameWriter, the other reads frames and routes their payloads by type. Each
 * handles one message at a time, so a slow socket or a full channel holds back what follows. Both
 * own their arguments, and ending either one releases its channel ends, which is how the other
 * side learns of it.
 */
#include "transport/frame_pumps.h"

#include "common/log.h"

#include <boost/asio/this_coro.hpp>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;

// The cancellation state belongs to the whole chain of awaits, so this helper sees a request made
// to the pump that awaits it.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> controller_framed_writer_task(FrameWriter writer, Receiver<proto::SessionMessage> outgoing) {
  for (;;) {
    std::optional<proto::SessionMessage> message = co_await outgoing.async_receive();
    if (!message) co_return;
    try {
      co_await write_message(writer, *message);
    } catch (const TransportError& e) {
      log::error("loomview_cli", "Failed to send input event: {}", e.message());
      co_return;
    }
  }
}

asio::awaitable<void> framed_reader_task(StreamPtr reader, std::shared_ptr<std::atomic<bool>> connection_lost,
                                         Sender<proto::VideoPacket> screen, Sender<SessionEvent> events,
                                         std::function<void()> screen_queued) {
  for (;;) {
    proto::SessionMessage message;
    // A handler may not contain co_await, so the failure is noted here and the cancellation check
    // follows after the catch block.
    bool failed = false;
    try {
      message = co_await read_message(*reader);
    } catch (const TransportError&) {
      failed = true;
    }
    if (failed) {
      // Being cancelled by the session is not a lost connection.
      if (!co_await cancelled()) connection_lost->store(true);
      co_return;
    }
    bool delivered = true;
    switch (message.payload_case()) {
      case proto::SessionMessage::kVideoPacket:
        // Suspends while the channel is full and gives false once its receiver is gone.
        delivered = co_await screen.async_send(std::move(*message.mutable_video_packet()));
        if (delivered && screen_queued) screen_queued();
        break;
      case proto::SessionMessage::kControl:
        delivered = co_await events.async_send(SessionEvent(std::move(*message.mutable_control())));
        break;
      case proto::SessionMessage::kClipboard:
        delivered = co_await events.async_send(SessionEvent(std::move(*message.mutable_clipboard())));
        break;
      case proto::SessionMessage::kFileTransfer:
        delivered = co_await events.async_send(SessionEvent(std::move(*message.mutable_file_transfer())));
        break;
      default:
        break;  // authentication, attended approval, permissions, input, or no payload
    }
    if (!delivered) co_return;
  }
}

}  // namespace loomview::transport
