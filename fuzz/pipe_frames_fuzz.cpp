// Replies from the host service: the first byte picks the request kind, the rest is what the service
// sends back on its socket. Requests of that kind go out one after another through the request path
// the worker uses (header check, reply limit, failure report, kind check), and each reply body is
// decoded as the worker decodes it, until the first refusal. Every refusal must be an Error of the
// parser's own, never an I/O failure or a time-out, and every accepted reply must be consistent.

#include "host_service/host_service_worker.h"
#include "host_service/pipe_frames.h"
#include "host_service/pipe_io.h"
#include "proto/session.pb.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace hs = loomview::host_service;

// A body announced this far beyond the input ends in "early eof" once the buffer is made; skip the
// pointless allocation of up to the frame limit.
constexpr std::size_t kShortfallAllowed = 65'536;

std::vector<std::uint8_t> input_body() {
  loomview::proto::InputEvent event;
  event.mutable_mouse_move()->set_x(0.5F);
  event.mutable_mouse_move()->set_y(0.5F);
  const std::string s = event.SerializeAsString();
  return {s.begin(), s.end()};
}

// True when the next reply header announces a body so far past the end of the input that reading it
// could only end early.
bool hopeless(std::span<const std::uint8_t> rest, std::uint8_t kind) {
  if (rest.size() < hs::kFrameHeaderSize) return false;
  hs::FrameHeader header;
  try {
    header = hs::parse_frame_header(rest.first<hs::kFrameHeaderSize>(), hs::reply_limit(kind));
  } catch (const loomview::Error&) {
    return false;
  }
  return header.length > rest.size() - hs::kFrameHeaderSize + kShortfallAllowed;
}

void check_reply(std::uint8_t kind, const std::vector<std::uint8_t>& body) {
  if (body.size() > hs::reply_limit(kind)) std::abort();
  if (kind == hs::kKindSigninFrame) {
    const hs::DesktopFrame frame = hs::decode_desktop_frame(body, 1);
    if (frame.width == 0 || frame.height == 0 || frame.stride != frame.width * 4) std::abort();
    if (frame.data.size() != frame.stride * frame.height || frame.data.size() + 8 != body.size()) std::abort();
    if (std::memcmp(frame.data.data(), body.data() + 8, frame.data.size()) != 0) std::abort();
  } else if (kind == hs::kKindConsoleMove || kind == hs::kKindConsoleMoveRequested) {
    const auto outcome = static_cast<std::uint8_t>(hs::decode_console_move(body));
    if (outcome < 1 || outcome > 4) std::abort();
  }
}

asio::awaitable<void> requests(hs::PipeSocket& pipe, std::uint8_t kind, std::span<const std::uint8_t> replies) {
  static const std::vector<std::uint8_t> event = input_body();
  const std::span<const std::uint8_t> body =
      kind == hs::kKindSigninInput ? std::span<const std::uint8_t>(event) : std::span<const std::uint8_t>();
  const hs::HostServiceSettings settings;
  std::size_t consumed = 0;
  for (;;) {
    if (hopeless(replies.subspan(consumed), kind)) break;
    try {
      const auto reply = co_await hs::host_service_request(pipe, kind, body, settings);
      check_reply(kind, reply);
      consumed += hs::kFrameHeaderSize + reply.size();
    } catch (const hs::StartupReportError& e) {
      if (static_cast<std::uint8_t>(e.report().stage) > hs::kMaxStartupStage) std::abort();
      if (std::string(e.what()).rfind("Windows sign-in startup failed at ", 0) != 0) std::abort();
      if (hs::debug_text(e.report()).empty()) std::abort();
      consumed += hs::kFrameHeaderSize + hs::kStatusReportSize;
      continue;
    } catch (const loomview::Error& e) {
      if (e.is(hs::HostServiceErrorKind::io) || e.is(hs::HostServiceErrorKind::timed_out)) std::abort();
      break;
    }
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

// The service's side: sends the replies, then ends its half; swallows the requests.
asio::awaitable<void> service(hs::PipeSocket& peer, std::span<const std::uint8_t> replies) {
  boost::system::error_code ec;
  co_await asio::async_write(peer, asio::buffer(replies.data(), replies.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  peer.shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> drain(hs::PipeSocket& peer) {
  std::array<std::uint8_t, 4096> sink{};
  boost::system::error_code ec;
  while (!ec) co_await peer.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  peer.close(ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<std::uint8_t>(hs::kKindStatus + data[0] % hs::kKindConsoleMoveRequested);
  const std::span<const std::uint8_t> replies(data + 1, size - 1);
  asio::io_context io;
  hs::PipeSocket pipe(io);
  hs::PipeSocket peer(io);
  asio::local::connect_pair(pipe, peer);
  bool failed = false;
  auto on_end = [&](std::exception_ptr e) { failed = failed || e != nullptr; };
  asio::co_spawn(io, service(peer, replies), on_end);
  asio::co_spawn(io, drain(peer), on_end);
  asio::co_spawn(io, requests(pipe, kind, replies), on_end);
  io.run();
  if (failed) std::abort();
  return 0;
}
