#pragma once

// The viewing side's two frame pumps. Each is a coroutine that takes over what it is given; the
// session co_spawns it and keeps the handle of the spawn to wait for or cancel it.

#include "common/channel.h"
#include "proto/session_message.h"
#include "transport/frame_codec.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <variant>

namespace loomview::transport {

inline constexpr std::size_t kOutgoingChannelCapacity = 128;
inline constexpr std::size_t kScreenChannelCapacity = 8;
inline constexpr std::size_t kEventChannelCapacity = 16;

// The payload members the reader pump passes to the session's event channel.
using SessionEvent = std::variant<proto::ControlMessage, proto::ClipboardMessage, proto::FileTransferMessage>;

// Writes every queued message in order until the channel is closed and drained. A failed write is
// logged once ("Failed to send input event: {}", target loomview_cli) and ends the pump; what is
// still queued is dropped and later sends fail because the receiver is released.
boost::asio::awaitable<void> controller_framed_writer_task(FrameWriter writer, Receiver<proto::SessionMessage> outgoing);

// Reads frames and sorts them: screen packets into screen, control, clipboard and file messages into
// events; everything else is dropped. A failed read of any kind sets connection_lost and ends the
// pump without logging; a channel whose receiver is gone ends it with the flag unchanged. While a
// channel is full the pump waits and reads no further frame. screen_queued, when given, runs after
// each screen packet has been queued (the viewer wakes its window loop with it).
boost::asio::awaitable<void> framed_reader_task(StreamPtr reader, std::shared_ptr<std::atomic<bool>> connection_lost,
                                                Sender<proto::VideoPacket> screen, Sender<SessionEvent> events,
                                                std::function<void()> screen_queued = {});

}  // namespace loomview::transport
