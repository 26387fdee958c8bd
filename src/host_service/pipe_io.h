#pragma once

// Frame I/O on the host service's stream socket. Every failure throws loomview::Error: the codec's
// texts, "early eof" when the stream ends inside a frame, or the socket's own error text.

#include "host_service/pipe_frames.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace loomview::host_service {

using PipeSocket = boost::asio::local::stream_protocol::socket;

struct PipeFrame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
};

// "Message limit" before anything is written when the body is over 67,108,864 bytes.
boost::asio::awaitable<void> write_pipe_frame(PipeSocket& pipe, std::uint8_t kind, std::span<const std::uint8_t> body);

// Reads one frame whose body may be at most limit bytes.
boost::asio::awaitable<PipeFrame> read_pipe_frame(PipeSocket& pipe, std::uint64_t limit);

// One request and its reply, the reply limit chosen by the request's kind.
boost::asio::awaitable<PipeFrame> pipe_round_trip(PipeSocket& pipe, std::uint8_t kind,
                                                  std::span<const std::uint8_t> body);

}  // namespace loomview::host_service
