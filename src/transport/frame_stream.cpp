#include "transport/frame_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Both halves' operations run as small coroutines on the stream's strand: a read and a write may
// be outstanding together, but their steps (and, for TLS, the engine behind them) never run on two
// threads at once. Cancellation of the caller reaches the operation through co_spawn.
template <typename Stream>
class StrandStream final : public ByteStream {
 public:
  explicit StrandStream(Stream stream) : stream_(std::move(stream)), strand_(asio::make_strand(stream_.get_executor())) {}

  asio::awaitable<error_code> read_exact(asio::mutable_buffer buffer) override {
    co_return co_await asio::co_spawn(
        strand_,
        [this, buffer]() -> asio::awaitable<error_code> {
          auto [ec, n] = co_await asio::async_read(stream_, buffer, asio::as_tuple(asio::use_awaitable));
          (void)n;
          co_return ec;
        },
        asio::use_awaitable);
  }

  asio::awaitable<error_code> write_all(std::array<asio::const_buffer, 2> buffers) override {
    co_return co_await asio::co_spawn(
        strand_,
        [this, buffers]() -> asio::awaitable<error_code> {
          // Asio writes straight to the socket (TLS records included): nothing is held back, so
          // the frame is flushed once the write completes.
          auto [ec, n] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
          (void)n;
          co_return ec;
        },
        asio::use_awaitable);
  }

 private:
  Stream stream_;
  asio::strand<asio::any_io_executor> strand_;
};

}  // namespace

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
