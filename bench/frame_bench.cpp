// Frame write + read of one screen packet for 1 KiB, 64 KiB and 8 MiB of packet data, each beside
// its yardstick measured in the same run: through memory beside memcpy of the same bytes; over a
// loopback TCP connection beside blocking send/recv of the same bytes on a bare socket pair; over
// pinned TLS on loopback beside the bare loopback plus AES-GCM seal and open of the same bytes in
// TLS-sized records. The writing end of the socket legs runs on a thread of its own, as the peer's
// process would. One summary line per size follows the table.

#include "bench/bench_support.h"
#include "bench/tls_support.h"
#include "transport/frame_codec.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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
    co_return co_await write_parts(buffers);
  }
  asio::awaitable<boost::system::error_code> write_parts(std::span<const asio::const_buffer> parts) override {
    for (const auto& b : parts) {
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

void BM_Memcpy(benchmark::State& state) {
  const auto n = bench::encoded(packet_of(static_cast<std::size_t>(state.range(0)))).size();
  std::vector<char> from(n, 7);
  std::vector<char> to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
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

void BM_FrameLoopback(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  bench::FrameRound round;
  tcp::acceptor acceptor = bench::loopback_acceptor(round.reader_io());
  tcp::socket a(round.writer_io());
  a.connect(acceptor.local_endpoint());
  auto reader = transport::make_tcp_stream(acceptor.accept());
  auto writer = transport::new_frame_writer(transport::make_tcp_stream(std::move(a)));
  for (auto _ : state) round.run(writer, *reader, message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_FrameTls(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  bench::FrameRound round;
  tcp::acceptor acceptor = bench::loopback_acceptor(round.reader_io());
  auto pair = bench::tls_pair(round.reader_io(), acceptor, round.writer_io());
  auto reader = transport::make_tls_stream(std::move(pair.server));
  auto writer = transport::new_frame_writer(transport::make_tls_stream(std::move(pair.client)));
  for (auto _ : state) round.run(writer, *reader, message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same bytes as a frame of the size, sent with blocking send() on one thread and received with
// blocking recv() on the other: no framing, no run time, no encoding.
void BM_BareLoopback(benchmark::State& state) {
  const auto bytes = bench::encoded(packet_of(static_cast<std::size_t>(state.range(0))));
  const std::size_t n = bytes.size() + 4;
  std::vector<char> out(n, 5);
  std::vector<char> in(n);
  // A real TCP connection on loopback, with Nagle off as on session sockets.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listener");
  }
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  const int receiver = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int one = 1;
  ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(receiver, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::counting_semaphore<> go(0);
  bool stop = false;
  std::thread thread([&] {
    for (;;) {
      go.acquire();
      if (stop) return;
      for (std::size_t sent = 0; sent < n;) {
        const ssize_t k = ::send(sender, out.data() + sent, n - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<std::size_t>(k);
      }
    }
  });
  for (auto _ : state) {
    go.release();
    for (std::size_t got = 0; got < n;) {
      const ssize_t k = ::recv(receiver, in.data() + got, n - got, 0);
      if (k <= 0) {
        state.SkipWithError("recv failed");
        break;
      }
      got += static_cast<std::size_t>(k);
    }
  }
  stop = true;
  go.release();
  thread.join();
  ::close(sender);
  ::close(receiver);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::string cipher_name;

void BM_AeadSealOpen(benchmark::State& state) {
  const EVP_CIPHER* cipher = bench::aead_for(cipher_name);
  if (cipher == nullptr) {
    state.SkipWithError("the handshake chose no AES-GCM suite");
    return;
  }
  bench::aead_round(state, bench::encoded(packet_of(static_cast<std::size_t>(state.range(0)))), cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

#define FRAME_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(8 << 20)
BENCHMARK(BM_Memcpy)->FRAME_SIZES;
BENCHMARK(BM_FrameMemory)->FRAME_SIZES;
BENCHMARK(BM_BareLoopback)->FRAME_SIZES;
BENCHMARK(BM_FrameLoopback)->FRAME_SIZES;
BENCHMARK(BM_AeadSealOpen)->FRAME_SIZES;
BENCHMARK(BM_FrameTls)->FRAME_SIZES;

}  // namespace

int main(int argc, char** argv) {
  transport::keep_frame_buffers_resident();
  // Socket legs swing with the machine's load: unless told otherwise, each case runs five times and
  // its median stands for it.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  for (int i = 1; i < argc; ++i) repetitions |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  std::string five = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!repetitions) {
    args.push_back(five.data());
    args.push_back(aggregates.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  cipher_name = bench::negotiated_cipher();
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\n");
  for (const long size : {1L << 10, 64L << 10, 8L << 20}) {
    const std::string arg = "/" + std::to_string(size);
    const double memory = collector.get("BM_FrameMemory" + arg);
    const double memcpy_ms = collector.get("BM_Memcpy" + arg);
    const double loopback = collector.get("BM_FrameLoopback" + arg);
    const double bare = collector.get("BM_BareLoopback" + arg);
    const double tls = collector.get("BM_FrameTls" + arg);
    const double aead = collector.get("BM_AeadSealOpen" + arg);
    std::printf(
        "frame size=%ld memory_ms=%.4f memcpy_ms=%.4f loopback_ms=%.4f bare_loopback_ms=%.4f tls_ms=%.4f aead_ms=%.4f"
        " memory_x_memcpy=%.2f loopback_x_bare=%.2f tls_x_bare_aead=%.2f cipher=%s\n",
        size, memory, memcpy_ms, loopback, bare, tls, aead, memory / memcpy_ms, loopback / bare, tls / (bare + aead),
        cipher_name.c_str());
  }
  std::printf("limits at 8 MiB: memory_x_memcpy <= 4, loopback_x_bare <= 1.5, tls_x_bare_aead <= 1.5\n");
  return 0;
}
