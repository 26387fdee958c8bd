#include "codec/screen_codec.h"
#include "common/error.h"
#include "common/log.h"
#include "common/one_shot.h"
#include "common/spawn.h"
#include "controller/controller_session.h"
#include "controller/viewer_main_thread.h"
#include "controller/viewer_run.h"
#include "transport/frame_pumps.h"
#include "transport/timed_steps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

namespace loomview::controller {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "loomview_cli";

asio::awaitable<void> quietly(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
  }
}

asio::awaitable<void> stoppable(asio::awaitable<void> task, OneShot stop) {
  co_await (quietly(std::move(task)) || quietly(stop.async_wait()));
}

template <typename T>
asio::awaitable<void> keep_step(asio::awaitable<T> step, std::optional<T>* out, std::exception_ptr* error) {
  try {
    out->emplace(co_await std::move(step));
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace

template <typename T>
asio::awaitable<std::optional<T>> until_stopped(asio::awaitable<T> step, OneShot stop) {
  // The step keeps its error as a value: `||` waits for a success, so a failed step would let
  // the stop branch wait on.
  std::optional<T> value;
  std::exception_ptr error;
  bool stopped = false;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await run_on_strand(strand, [](asio::awaitable<T> s, OneShot st, std::optional<T>* v, std::exception_ptr* e,
                                    bool* stopped_first) -> asio::awaitable<void> {
    const auto first = co_await (keep_step(std::move(s), v, e) || quietly(st.async_wait()));
    *stopped_first = first.index() == 1;
  }(std::move(step), std::move(stop), &value, &error, &stopped));
  // A step cancelled by the stop ends with the cancellation, which is no error of the session.
  if (stopped) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return value;
}

template asio::awaitable<std::optional<AuthenticatedSession>> until_stopped(asio::awaitable<AuthenticatedSession>,
                                                                            OneShot);
template asio::awaitable<std::optional<proto::VideoPacket>> until_stopped(asio::awaitable<proto::VideoPacket>,
                                                                          OneShot);

asio::awaitable<void> run_stoppable(asio::awaitable<void> task, OneShot stop) {
  // Whichever side ends first cancels the other through its cancellation slot, which must not
  // happen while that side completes on another thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await run_on_strand(strand, stoppable(std::move(task), std::move(stop)));
}

asio::awaitable<void> run_viewer(AuthenticatedSession session) {
  MainThreadJobs* jobs = main_thread_jobs();
  if (jobs == nullptr) throw Error("Cannot create viewer window: the viewer needs the program's main thread");
  auto executor = co_await asio::this_coro::executor;

  // The writer takes the outgoing channel over; it ends when every sender has gone and the queue
  // is written, or at once when stopped.
  auto outgoing = make_channel<proto::SessionMessage>(transport::kOutgoingChannelCapacity);
  OneShot writer_stop;
  OneShot writer_done;
  asio::co_spawn(executor,
                 run_stoppable(transport::controller_framed_writer_task(transport::new_frame_writer(session.stream),
                                                                        std::move(outgoing.receiver)),
                               writer_stop),
                 [writer_done](std::exception_ptr) { writer_done.fire(); });

  auto result = std::make_shared<ViewerWindowResult>();
  try {
    log::info(kTarget, "Initializing GUI window for remote desktop viewport");
    auto first = transport::run_timed_step(std::string(transport::kWaitingForFirstScreenFrame.label),
                                           session.options.deadlines.first_frame,
                                           transport::read_first_video_packet(*session.stream));
    std::optional<proto::VideoPacket> packet;
    if (session.options.stop) {
      packet = co_await until_stopped(std::move(first), *session.options.stop);
    } else {
      packet = co_await std::move(first);
    }
    if (!packet) {
      // Stopped before the window: the session ends as Disconnect would have ended it.
      outgoing.sender.reset();
      co_await writer_done.async_wait();
      log::info(kTarget, "Controller closed");
      co_return;
    }
    auto setup = std::make_shared<ViewerWindowSetup>();
    setup->first_frame = setup->decoder.apply(*packet);
    setup->address = session.options.address;
    setup->grants = session.grants;
    setup->stream = session.stream;
    setup->executor = executor;
    setup->outgoing = outgoing.sender;
    setup->file_transfer = session.options.file_transfer;
    setup->route_label = session.options.route_label;
    setup->stop = session.options.stop;
    setup->pass_interval = session.options.pass_interval;

    // The window and its loop run on the main thread; this coroutine waits for them to end.
    OneShot window_done;
    jobs->post([setup, result, window_done] {
      *result = run_viewer_window(std::move(*setup));
      setup->outgoing.reset();
      window_done.fire();
    });
    co_await window_done.async_wait();
    // The reader holds the stream and parks on the session's channels until it has gone.
    co_await result->reader_done.async_wait();
  } catch (...) {
    result->error = std::current_exception();
  }

  outgoing.sender.reset();
  // After an error the writer drops what is queued; either way it has ended before the session's
  // resources go, else it would stay parked on them.
  if (result->error) writer_stop.fire();
  co_await writer_done.async_wait();
  if (result->error) std::rethrow_exception(result->error);
  // Every queued message, the releases included, has reached the host before the connection closes.
  if (result->remote_closed) throw Error("Remote connection closed or was interrupted");
  log::info(kTarget, "Controller closed");
}

}  // namespace loomview::controller
