#include "routes/session_route.h"

#include "common/error.h"
#include "common/one_shot.h"
#include "common/spawn.h"
#include "transport/frame_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <string>

namespace loomview::routes {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> shutdown_send(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> shutdown_send(transport::TlsStream& stream) { co_await shutdown_tls_send(stream); }

// One direction's copy loop as one composed operation: each read and write after the first is
// a continuation of the step before, so a chunk stays on the thread that finished the last step
// instead of being queued for (and waking) another thread of the run time.
template <typename From, typename To>
struct CopyOp {
  From& from;
  To& to;
  std::unique_ptr<std::array<char, RouteTimings::bridge_buffer_bytes>> buffer =
      std::make_unique<std::array<char, RouteTimings::bridge_buffer_bytes>>();
  boost::system::error_code read_error{};
  bool writing = false;

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (writing) {
      writing = false;
      if (ec || read_error) return self.complete(ec ? ec : read_error);
    } else if (n > 0) {
      // A read that brought bytes together with an error still delivers them first.
      read_error = ec;
      writing = true;
      return asio::async_write(to, asio::buffer(buffer->data(), n), std::move(self));
    } else if (ec) {
      return self.complete(ec);
    }
    from.async_read_some(asio::buffer(*buffer), std::move(self));
  }
};

template <typename From, typename To, typename Token>
auto async_copy(From& from, To& to, Token&& token) {
  return asio::async_compose<Token, void(boost::system::error_code)>(CopyOp<From, To>{from, to}, token, from, to);
}

template <typename From, typename To>
asio::awaitable<void> copy_one_way(From& from, To& to) {
  auto [ec] = co_await async_copy(from, to, asio::as_tuple(asio::use_awaitable));
  if (ec != asio::error::eof) throw boost::system::system_error(ec);
  co_await shutdown_send(to);
}

template <typename A, typename B>
asio::awaitable<void> copy_pair(A& a, B& b) {
  // Both directions on one strand: a TLS stream's reads and writes share its engine. The strand
  // hands a waiting step on as a continuation, so it runs on the thread that ends the step before.
  auto strand = asio::make_strand(
      asio::prefer(co_await asio::this_coro::executor, asio::execution::relationship.continuation));
  auto body = [](A& x, B& y) -> asio::awaitable<void> { co_await (copy_one_way(x, y) && copy_one_way(y, x)); };
  co_await run_on_strand(strand, body(a, b));
}

}  // namespace

struct BridgeTask::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on strand
  OneShot done;
};

BridgeTask BridgeTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  BridgeTask task;
  // A step handed on through the strand runs as a continuation, on the thread that ended the one
  // before, instead of waking another thread of the run time.
  task.state_ =
      std::make_shared<State>(asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation)));
  auto state = task.state_;
  asio::co_spawn(state->strand, settled(std::move(body)),
                 // The handler keeps the signal alive as long as the task may still look at it.
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   // A bridge reports nothing: its peers see their streams end.
                   state->done.fire();
                 }));
  return task;
}

void BridgeTask::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->done.fired()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool BridgeTask::finished() const { return !state_ || state_->done.fired(); }

asio::awaitable<void> BridgeTask::wait() const {
  if (state_) co_await state_->done.async_wait();
}

tcp::acceptor bind_loopback_listener(const asio::any_io_executor& executor) {
  tcp::acceptor listener(executor);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  listener.open(at.protocol());
  listener.bind(at);
  listener.listen();
  return listener;
}

BridgeSocket bind_bridge_socket(const asio::any_io_executor& executor) {
  tcp::socket socket(executor);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint source = socket.local_endpoint();
  return BridgeSocket{std::move(socket), source};
}

tcp::endpoint listener_address(const tcp::acceptor& listener) { return listener.local_endpoint(); }

asio::awaitable<tcp::socket> accept_bridge(tcp::acceptor& listener, tcp::endpoint source) {
  for (;;) {
    tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (!ec && peer == source) {
      transport::set_no_delay(socket);
      co_return socket;
    }
    socket.close(ec);
  }
}

asio::awaitable<void> copy_both_ways(tcp::socket& a, tcp::socket& b) { co_await copy_pair(a, b); }

asio::awaitable<void> copy_both_ways(tcp::socket& a, transport::TlsStream& b) { co_await copy_pair(a, b); }

asio::awaitable<void> shutdown_tls_send(transport::TlsStream& stream) {
  // The stream's own shutdown would also wait for the peer's close_notify, reading beside the
  // other direction's read. So the alert goes through a write buffer of its own, straight to the
  // socket; the reading side keeps the stream's engine.
  SSL* ssl = stream.native_handle();
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) throw Error("Cannot end the TLS stream: out of memory");
  SSL_set0_wbio(ssl, out);
  ERR_clear_error();
  if (SSL_shutdown(ssl) < 0) {
    ERR_clear_error();
    throw Error("Cannot end the TLS stream");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  const std::string alert(data, length > 0 ? static_cast<std::size_t>(length) : 0);
  (void)BIO_reset(out);
  co_await asio::async_write(stream.next_layer(), asio::buffer(alert), asio::use_awaitable);
}

}  // namespace loomview::routes
