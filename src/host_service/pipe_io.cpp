/*
 * Moves whole frames over a stream socket as coroutines. Writing sends header and body in one
 * operation; reading takes the fixed-size header first, has it checked against the caller's limit
 * and then reads exactly the announced body. A round trip joins the two, so a socket must carry
 * one exchange at a time.
 */
#include "host_service/pipe_io.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace loomview::host_service {
namespace asio = boost::asio;

namespace {

// The end of the stream gets its own kind, so callers can tell a closed peer from other socket
// failures.
[[noreturn]] void throw_io(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) throw Error(HostServiceErrorKind::unexpected_eof, "early eof");
  throw Error(HostServiceErrorKind::io, ec.message());
}

asio::awaitable<void> read_exact(PipeSocket& pipe, asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  co_await asio::async_read(pipe, buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_io(ec);
}

}  // namespace

asio::awaitable<void> write_pipe_frame(PipeSocket& pipe, std::uint8_t kind, std::span<const std::uint8_t> body) {
  // Checked before the cast, so the length cannot be cut to 32 bits.
  if (body.size() > kMaxFrameBody) throw Error("Message limit");
  const auto header = encode_frame_header(kind, static_cast<std::uint32_t>(body.size()));
  // Header and buffer list live in the coroutine frame across the wait; the caller must keep body
  // alive.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  co_await asio::async_write(pipe, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_io(ec);
}

asio::awaitable<PipeFrame> read_pipe_frame(PipeSocket& pipe, std::uint64_t limit) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  co_await read_exact(pipe, asio::buffer(header));
  const FrameHeader parsed = parse_frame_header(header, limit);
  PipeFrame frame;
  frame.kind = parsed.kind;
  // The length has passed the limit by now, which bounds this allocation.
  frame.body.assign(parsed.length, 0);
  if (parsed.length > 0) co_await read_exact(pipe, asio::buffer(frame.body));
  co_return frame;
}

asio::awaitable<PipeFrame> pipe_round_trip(PipeSocket& pipe, std::uint8_t kind, std::span<const std::uint8_t> body) {
  co_await write_pipe_frame(pipe, kind, body);
  co_return co_await read_pipe_frame(pipe, reply_limit(kind));
}

}  // namespace loomview::host_service
