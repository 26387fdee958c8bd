#pragma once

// A minimal controller for host tests: connects, authenticates, reads screen packets and sends
// input, over the real frame codec; and a run time for the coroutines of a test.

#include "common/error.h"
#include "proto/session_message.h"
#include "transport/frame_codec.h"
#include "transport/timed_steps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loomview::host::test {

namespace asio = boost::asio;

// An io_context run by a few threads for the life of the object.
class Runtime {
 public:
  explicit Runtime(int threads = 3) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Waits until every coroutine has finished: a session's tasks and its supervision end by
  // themselves once it is cancelled, and nothing may outlive the run time they post to.
  ~Runtime() { join(); }
  // Lets the threads finish what is left, and joins them.
  void join() {
    guard_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  asio::io_context& io() { return io_; }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future);
  }
  // Waits for the coroutine; a test that hangs fails instead.
  template <typename T>
  T run(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto f = spawn(std::move(body));
    if (f.wait_for(limit) != std::future_status::ready) throw Error("test coroutine did not finish");
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct TestController {
  transport::StreamPtr stream;
  std::optional<transport::FrameWriter> writer;
  proto::AuthResult result;

  // Connects and answers the challenge; the result is kept whatever it says.
  static asio::awaitable<TestController> connect(std::string address, std::string password) {
    co_return co_await over(co_await transport::connect_tcp(address), std::move(password));
  }
  static asio::awaitable<TestController> over(asio::ip::tcp::socket socket, std::string password) {
    TestController c;
    c.stream = transport::make_tcp_stream(std::move(socket));
    c.writer.emplace(transport::new_frame_writer(c.stream));
    auto first = co_await transport::read_message(*c.stream);
    if (first.has_auth_result()) {
      c.result = first.auth_result();
      co_return c;
    }
    proto::AuthResponse response;
    response.set_auth_tag(password);
    co_await transport::write_message(*c.writer, proto::wrap_auth_response(response));
    auto result = co_await transport::read_message(*c.stream);
    c.result = result.auth_result();
    co_return c;
  }

  asio::awaitable<proto::VideoPacket> next_packet() {
    for (;;) {
      auto m = co_await transport::read_message(*stream);
      if (m.has_video_packet()) co_return m.video_packet();
    }
  }

  asio::awaitable<void> send(const proto::SessionMessage& message) { co_await transport::write_message(*writer, message); }
};

// A TCP connection to a loopback port from the given loopback source address (127.0.0.2 and
// so on), so that one test can stand for several peers.
inline asio::awaitable<asio::ip::tcp::socket> connect_from(std::string source, std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(source), 0});
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return socket;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace loomview::host::test
