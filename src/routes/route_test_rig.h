#pragma once

// What the route tests share: a run time of a few threads that the test thread waits on, plain
// blocking socket helpers for the loopback ends, and a SHA-256 of what crossed.

#include "routes/session_route.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace loomview::routes::testing {

class RunTime {
 public:
  // One thread gets the one-thread hint, as the route thread has.
  explicit RunTime(int threads = 4) : io_(threads), work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunTime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  // Runs the coroutine on the run time; the test thread waits for its value or error.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    auto body = [](boost::asio::awaitable<T> o, std::optional<T>& r) -> boost::asio::awaitable<void> {
      r.emplace(co_await std::move(o));
    };
    boost::asio::co_spawn(io_, body(std::move(op), out), boost::asio::use_future).get();
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> op) { boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The route's loopback end, as its owner takes it.
inline boost::asio::ip::tcp::socket take_route(RunTime& rt, SessionRoute& route) {
  return rt.run(accept_bridge(route.listener, route.bridge_source));
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Reads until the peer ends its sending (or the connection fails), at most max bytes.
inline std::string read_to_end(boost::asio::ip::tcp::socket& socket, std::size_t max = std::size_t(1) << 30) {
  std::string out;
  char buffer[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    out.append(buffer, n);
    if (ec || out.size() >= max) return out;
  }
}

inline std::string read_exactly(boost::asio::ip::tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  boost::asio::read(socket, boost::asio::buffer(out));
  return out;
}

// Writes data, then ends this side's sending; the test thread does the writing on a thread of its
// own so that both directions can move at once.
inline std::thread write_then_end(boost::asio::ip::tcp::socket& socket, const std::string& data, bool end = true) {
  return std::thread([&socket, &data, end] {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(data), ec);
    if (end) socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  });
}

}  // namespace loomview::routes::testing
