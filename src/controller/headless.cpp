/*
 * Receives a session's screen stream without a window, decoding and counting frames and logging
 * throughput as it goes. A spawned writer drains the outgoing channel while the main loop reads
 * messages, until the frame limit is reached or reading fails. Both ways out pass through the same
 * shutdown, which waits for the writer before it reports the result.
 */
#include "codec/screen_codec.h"
#include "common/channel.h"
#include "common/log.h"
#include "common/one_shot.h"
#include "controller/controller_session.h"
#include "transport/frame_pumps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace loomview::controller {
namespace {

constexpr const char* kTarget = "loomview_cli";
constexpr std::uint64_t kStatsEvery = 30;

}  // namespace

boost::asio::awaitable<void> run_headless(AuthenticatedSession session) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto outgoing = make_channel<proto::SessionMessage>(transport::kOutgoingChannelCapacity);
  OneShot writer_done;
  boost::asio::co_spawn(
      executor,
      [writer = transport::new_frame_writer(session.stream), rx = std::move(outgoing.receiver),
       writer_done]() mutable -> boost::asio::awaitable<void> {
        co_await transport::controller_framed_writer_task(std::move(writer), std::move(rx));
        writer_done.fire();
      },
      [writer_done](std::exception_ptr) { writer_done.fire(); });

  log::info(kTarget, "Running in HEADLESS mode (benchmarking / testing)");
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  bool remote_closed = false;
  codec::ScreenDecoder decoder;
  const auto max_frames = session.options.max_frames;

  for (;;) {
    proto::SessionMessage message;
    try {
      message = co_await transport::read_message(*session.stream);
    } catch (const Error&) {
      // The error is only noted here, so the writer is still shut down before the throw.
      remote_closed = true;
      break;
    }
    if (!message.has_video_packet()) continue;
    const auto& packet = message.video_packet();
    bytes += packet.data().size();
    const auto& frame = decoder.apply(packet);
    if (session.options.on_frame) session.options.on_frame(frame);
    ++frames;
    if (frames % kStatsEvery == 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double fps = static_cast<double>(frames) / elapsed;
      // Averaged since the start, not since the last line: 30720 bytes in 2 s give 120 kbps, with
      // 1024 bits to the kilobit.
      const double kbps = static_cast<double>(bytes) * 8.0 / 1024.0 / elapsed;
      log::info(kTarget, "Received {} frames ({}x{}) | {:.1f} FPS | {:.1f} kbps | Dirty rects: {}", frames, frame.width,
                frame.height, fps, kbps, packet.dirty_rects_size());
    }
    if (max_frames && frames >= *max_frames) {
      log::info(kTarget, "Reached requested max frames ({}), benchmark complete.", *max_frames);
      break;
    }
  }

  // Must come before the wait: dropping the sender closes the channel, which is what lets the
  // writer finish.
  outgoing.sender.reset();
  co_await writer_done.async_wait();
  if (remote_closed) throw Error("Remote connection closed or was interrupted");
  log::info(kTarget, "Controller closed");
}

}  // namespace loomview::controller
