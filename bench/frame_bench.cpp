// Frame write + read of one screen packet, over a loopback TCP connection and through memory, for
// 1 KiB, 64 KiB and 8 MiB of packet data; memcpy of the same number of bytes is the yardstick.

#include "bench/bench_support.h"
#include "transport/frame_codec.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace loomview;

using bench::packet_of;

// Written frames go into a vector; reads come back out of it in order.
class MemoryStream final : public transport::ByteStream {
 public:
  asio::awaitable<boost::system::error_code> read_exact(asio::mutable_buffer buffer) override {
    if (bytes_.size() - pos_ < buffer.size()) co_return asio::error::eof;
    std::memcpy(buffer.data(), bytes_.data() + pos_, buffer.size());
    pos_ += buffer.size();
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> write_all(std::array<asio::const_buffer, 2> buffers) override {
    for (const auto& b : buffers) {
      const auto* p = static_cast<const char*>(b.data());
      bytes_.insert(bytes_.end(), p, p + b.size());
    }
    co_return boost::system::error_code{};
  }
  void reset() {
    bytes_.clear();
    pos_ = 0;
  }

 private:
  std::vector<char> bytes_;
  std::size_t pos_ = 0;
};

void BM_FrameLoopback(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  auto reader = transport::make_tcp_stream(acceptor.accept());
  auto writer = transport::new_frame_writer(transport::make_tcp_stream(std::move(a)));
  for (auto _ : state) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await transport::write_message(writer, message); },
                   asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto m = co_await transport::read_message(*reader);
          benchmark::DoNotOptimize(m);
        },
        asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_FrameMemory(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>();
  auto writer = transport::new_frame_writer(stream);
  for (auto _ : state) {
    stream->reset();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await transport::write_message(writer, message);
          auto m = co_await transport::read_message(*stream);
          benchmark::DoNotOptimize(m);
        },
        asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<char> from(n, 7);
  std::vector<char> to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

#define FRAME_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(8 << 20)
BENCHMARK(BM_Memcpy)->FRAME_SIZES;
BENCHMARK(BM_FrameMemory)->FRAME_SIZES;
BENCHMARK(BM_FrameLoopback)->FRAME_SIZES;

}  // namespace

BENCHMARK_MAIN();
