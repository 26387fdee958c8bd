#include "transport/frame_stream.h"

#include "platform/stream_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <type_traits>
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

using TlsOverTcp = asio::ssl::stream<tcp::socket>;

// Where a TLS stream's records go: the socket itself, through our own BIO in place of the library's
// 17 KiB pair. A frame write gathers many records in `staging` and hands them to the socket in a
// few large writes; records the library writes by itself while reading (alerts) go straight to the
// socket, or behind whatever is still staged, so that the byte order on the wire is kept.
struct RecordSink {
  int fd = -1;
  bool writing = false;    // a frame write is filling staging
  bool in_flight = false;  // staging is being written to the socket: new records wait in `later`
  proto::ByteBuffer staging;
  proto::ByteBuffer later;

  static constexpr std::size_t kFlushBytes = 512 * 1024;

  static int write(BIO* bio, const char* data, int len) {
    auto* sink = static_cast<RecordSink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (sink == nullptr) return -1;  // the stream is being destroyed
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t n = static_cast<std::size_t>(len);
    if (!sink->writing && sink->staging.empty()) {
      const std::optional<std::size_t> sent = platform::send_without_waiting(sink->fd, {p, n});
      if (!sent) return -1;
      p += *sent;
      n -= *sent;
    }
    auto& into = sink->in_flight ? sink->later : sink->staging;
    into.insert(into.end(), p, p + n);  // sent with (or as part of) the next frame write
    return len;
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "loomview record sink");
      BIO_meth_set_write(made, &RecordSink::write);
      BIO_meth_set_ctrl(made, &RecordSink::ctrl);
      return made;
    }();
    return m;
  }
};

// Writes a frame's parts as TLS records: the library seals whole 16 KiB records straight from the
// caller's bytes (a record that spans two parts goes through a small bounce buffer), the records
// collect in the sink, and every kFlushBytes or so they go to the socket in one write.
struct TlsWriteOp {
  TlsOverTcp& stream;
  RecordSink& sink;
  std::vector<asio::const_buffer> parts;
  std::size_t part = 0;
  std::size_t offset = 0;
  bool flushing = false;

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    if (flushing) {
      sink.in_flight = false;
      sink.staging.clear();
      sink.staging.swap(sink.later);
      flushing = false;
      if (ec) return finish(self, ec);
    }
    sink.writing = true;
    while (sink.staging.size() < RecordSink::kFlushBytes && part < parts.size()) {
      if (const error_code e = seal_one()) return finish(self, e);
    }
    if (!sink.staging.empty()) {
      flushing = true;
      sink.in_flight = true;
      asio::async_write(stream.next_layer(), asio::buffer(sink.staging.data(), sink.staging.size()), std::move(self));
      return;
    }
    finish(self, {});
  }

  template <typename Self>
  void finish(Self& self, error_code ec) {
    sink.writing = false;
    self.complete(ec);
  }

  // Seals the next record's worth of bytes.
  error_code seal_one() {
    constexpr std::size_t kRecord = 16384;
    const auto* p = static_cast<const std::uint8_t*>(parts[part].data()) + offset;
    std::size_t left = parts[part].size() - offset;
    std::uint8_t bounce[kRecord];
    const std::uint8_t* from = p;
    std::size_t n = std::min(left, kRecord);
    if (left < kRecord && part + 1 < parts.size()) {
      // Join this part's end with what follows, up to one record.
      n = 0;
      for (std::size_t i = part, off = offset; i < parts.size() && n < kRecord; ++i, off = 0) {
        const std::size_t take = std::min(parts[i].size() - off, kRecord - n);
        if (take == 0) continue;  // an empty part may have no storage at all
        std::memcpy(bounce + n, static_cast<const std::uint8_t*>(parts[i].data()) + off, take);
        n += take;
      }
      from = bounce;
    }
    if (n == 0) {
      advance(0);
      return {};
    }
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(stream.native_handle(), from, n, &written) != 1) {
      const unsigned long e = ERR_get_error();
      return e != 0 ? error_code(static_cast<int>(e), asio::error::get_ssl_category())
                    : error_code(asio::ssl::error::unspecified_system_error);
    }
    advance(written);
    return {};
  }

  void advance(std::size_t n) {
    while (part < parts.size()) {
      const std::size_t left = parts[part].size() - offset;
      if (n < left || (n == 0 && left > 0)) {
        offset += n;
        return;
      }
      n -= left;
      ++part;
      offset = 0;
    }
  }
};

// Every step of both halves runs on the stream's strand, the first one included: a read and a
// write may be outstanding together, but their steps (and, for TLS, the engine behind them) never
// run on two threads at once. The caller resumes on its own executor.
template <typename Stream>
class StrandStream final : public ByteStream, public std::enable_shared_from_this<StrandStream<Stream>> {
 public:
  explicit StrandStream(Stream stream) : stream_(std::move(stream)), strand_(asio::make_strand(stream_.get_executor())) {
    if constexpr (std::is_same_v<Stream, TlsOverTcp>) take_over_tls_writes();
  }

  ~StrandStream() override {
    if constexpr (std::is_same_v<Stream, TlsOverTcp>) {
      // The BIO points at sink_; it goes with the SSL object, after this.
      if (BIO* bio = SSL_get_wbio(stream_.native_handle()); bio != nullptr && BIO_get_data(bio) == &sink_) {
        BIO_set_data(bio, nullptr);
      }
    }
  }

  asio::awaitable<error_code> read_exact(asio::mutable_buffer buffer) override {
    co_return co_await on_strand([buffer](Stream& stream, auto handler) {
      asio::async_read(stream, buffer, std::move(handler));
    });
  }

  asio::awaitable<error_code> write_all(std::array<asio::const_buffer, 2> buffers) override {
    co_return co_await write_parts(buffers);
  }

  // Nothing is held back once the write completes (TLS records included), so the frame is flushed.
  asio::awaitable<error_code> write_parts(std::span<const asio::const_buffer> parts) override {
    std::vector<asio::const_buffer> buffers(parts.begin(), parts.end());
    if constexpr (std::is_same_v<Stream, TlsOverTcp>) {
      co_return co_await on_strand([this, buffers = std::move(buffers)](Stream& stream, auto handler) mutable {
        asio::async_compose<decltype(handler), void(error_code)>(TlsWriteOp{stream, sink_, std::move(buffers)}, handler,
                                                               stream.next_layer());
      });
    } else {
      co_return co_await on_strand([buffers = std::move(buffers)](Stream& stream, auto handler) {
        asio::async_write(stream, buffers, std::move(handler));
      });
    }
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
          // The caller's executor, counted as work of its run time (see done).
          auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          Strand strand = self->strand_;
          asio::dispatch(strand, [self = std::move(self), op = std::move(op), start = std::move(start),
                                  handler = std::move(handler), work = std::move(work)]() mutable {
            // Holds the stream until the operation has ended, whatever the caller does meanwhile.
            auto done = [self, op, handler = std::move(handler), work = std::move(work)](error_code result,
                                                                                        std::size_t = 0) mutable {
              op->finished = true;
              // Once posted, the caller may end and its run time finish: this copy of its executor
              // is the last one this thread lets go of.
              const auto held = std::move(work);
              asio::post(held, [h = std::move(handler), result]() mutable { std::move(h)(result); });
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

  // After the handshake, records go to our sink instead of the library's BIO pair; reads keep going
  // through the pair, which may still hold bytes read along with the handshake.
  void take_over_tls_writes() {
    SSL* ssl = stream_.native_handle();
    BIO* bio = BIO_new(RecordSink::method());
    if (bio == nullptr) return;  // writes keep going through the pair
    sink_.fd = stream_.next_layer().native_handle();
    BIO_set_data(bio, &sink_);
    BIO_set_init(bio, 1);
    // The pair is held twice, as read and as write BIO: replacing the write side drops one of them.
    SSL_set0_wbio(ssl, bio);
    // Keep the library's record buffers between frames.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  }

  Stream stream_;
  Strand strand_;
  RecordSink sink_;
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
