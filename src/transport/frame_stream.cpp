#include "transport/frame_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// One read or write of a stream. Touched only on the stream's strand; shared with the caller's
// cancellation forwarder, which may fire on any thread and at any time, even after the end.
struct PendingOp {
  asio::cancellation_signal signal;
  asio::cancellation_type requested = asio::cancellation_type::none;
  bool started = false;
  bool finished = false;
};

// Installed in the caller's cancellation slot: carries the request onto the strand, where the
// operation (or the fact that it has not started or has ended) is looked at.
struct CancelForwarder {
  std::shared_ptr<PendingOp> op;
  Strand strand;

  void operator()(asio::cancellation_type type) {
    asio::dispatch(strand, [op = op, type] {
      if (op->finished) return;
      if (!op->started) {
        op->requested = op->requested | type;
        return;
      }
      op->signal.emit(type);
    });
  }
};

// Every step of both halves runs on the stream's strand, the first one included: a read and a
// write may be outstanding together, but their steps (and, for TLS, the engine behind them) never
// run on two threads at once. The caller resumes on its own executor.
template <typename Stream>
class StrandStream final : public ByteStream, public std::enable_shared_from_this<StrandStream<Stream>> {
 public:
  explicit StrandStream(Stream stream) : stream_(std::move(stream)), strand_(asio::make_strand(stream_.get_executor())) {}

  asio::awaitable<error_code> read_exact(asio::mutable_buffer buffer) override {
    co_return co_await on_strand([buffer](Stream& stream, auto handler) {
      asio::async_read(stream, buffer, std::move(handler));
    });
  }

  asio::awaitable<error_code> write_all(std::array<asio::const_buffer, 2> buffers) override {
    // Asio writes straight to the socket (TLS records included): nothing is held back, so the
    // frame is flushed once the write completes.
    co_return co_await on_strand([buffers](Stream& stream, auto handler) {
      asio::async_write(stream, buffers, std::move(handler));
    });
  }

  asio::awaitable<error_code> write_parts(std::span<const asio::const_buffer> parts) override {
    std::vector<asio::const_buffer> buffers(parts.begin(), parts.end());
    co_return co_await on_strand([buffers = std::move(buffers)](Stream& stream, auto handler) {
      asio::async_write(stream, buffers, std::move(handler));
    });
  }

 private:
  // Starts the operation on the strand and waits for it; cancellation of the caller reaches the
  // socket operation there.
  template <typename Start>
  asio::awaitable<error_code> on_strand(Start start) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [](auto handler, std::shared_ptr<StrandStream> self, Start start) {
          auto op = std::make_shared<PendingOp>();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<CancelForwarder>(CancelForwarder{op, self->strand_});
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          Strand strand = self->strand_;
          asio::dispatch(strand, [self = std::move(self), op = std::move(op), start = std::move(start),
                                  handler = std::move(handler), work = std::move(work)]() mutable {
            // Holds the stream until the operation has ended, whatever the caller does meanwhile.
            auto done = [self, op, handler = std::move(handler), work = std::move(work)](error_code result,
                                                                                        std::size_t = 0) mutable {
              op->finished = true;
              const auto executor = work.get_executor();
              asio::post(executor, [h = std::move(handler), result]() mutable { std::move(h)(result); });
              work.reset();
            };
            op->started = true;
            if (op->requested != asio::cancellation_type::none) {
              done(asio::error::operation_aborted);
              return;
            }
            start(self->stream_,
                  asio::bind_cancellation_slot(op->signal.slot(), asio::bind_executor(self->strand_, std::move(done))));
          });
        },
        token, this->shared_from_this(), std::move(start));
    co_return ec;
  }

  Stream stream_;
  Strand strand_;
};

}  // namespace

asio::awaitable<error_code> ByteStream::write_parts(std::span<const asio::const_buffer> parts) {
  std::vector<std::uint8_t> joined(asio::buffer_size(parts));
  asio::buffer_copy(asio::buffer(joined), parts);
  co_return co_await write_all({asio::buffer(joined), asio::const_buffer()});
}

void set_no_delay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

StreamPtr make_tcp_stream(tcp::socket socket) {
  set_no_delay(socket);
  return std::make_shared<StrandStream<tcp::socket>>(std::move(socket));
}

StreamPtr make_tls_stream(asio::ssl::stream<tcp::socket> stream) {
  set_no_delay(stream.next_layer());
  return std::make_shared<StrandStream<asio::ssl::stream<tcp::socket>>>(std::move(stream));
}

}  // namespace loomview::transport
