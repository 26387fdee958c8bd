// Frame write + read of one screen packet over a pinned TLS connection on loopback, for 64 KiB and
// 8 MiB of packet data, beside the same over plain TCP on loopback and beside raw AES-GCM of the same
// bytes in 16 KiB records (the TLS record size): sealing alone, and sealing plus opening, which is
// what one write and one read cost the two ends. The writing end runs on a thread of its own. Also
// connect + handshake per connection, beside a plain TCP connect. The summary at the end names the
// cipher the handshake chose.

#include "bench/bench_support.h"
#include "bench/tls_support.h"
#include "transport/frame_codec.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace loomview;

using bench::packet_of;
using bench::loopback_acceptor;
using bench::tls_pair;

// The connection and its handshake are made before the loop, so only the frame's write and read
// are timed. The server end reads and the client end writes, each on its own io_context.
void BM_TlsFrame(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  // Declared before the acceptor and the streams, so it is destroyed after them: their sockets
  // must not outlive the io_contexts it provides.
  bench::FrameRound round;
  auto acceptor = loopback_acceptor(round.reader_io());
  auto pair = tls_pair(round.reader_io(), acceptor, round.writer_io());
  auto reader = transport::make_tls_stream(std::move(pair.server));
  auto writer = transport::new_frame_writer(transport::make_tls_stream(std::move(pair.client)));
  for (auto _ : state) round.run(writer, *reader, message);
  // Counts the packet data only, without framing or TLS overhead, so the throughput compares
  // directly with the other cases.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TcpFrame(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  bench::FrameRound round;
  auto acceptor = loopback_acceptor(round.reader_io());
  tcp::socket a(round.writer_io());
  // One thread can connect first and accept afterwards, because the kernel completes the
  // connection in the listener's queue.
  a.connect(acceptor.local_endpoint());
  auto reader = transport::make_tcp_stream(acceptor.accept());
  auto writer = transport::new_frame_writer(transport::make_tcp_stream(std::move(a)));
  for (auto _ : state) round.run(writer, *reader, message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Each iteration makes a new pair on the same listener. Closing the previous pair falls inside the
// time, as it does in the plain connect.
void BM_TlsHandshake(benchmark::State& state) {
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  for (auto _ : state) {
    auto pair = tls_pair(io, acceptor);
    benchmark::DoNotOptimize(pair);
  }
}

void BM_TcpConnect(benchmark::State& state) {
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  for (auto _ : state) {
    tcp::socket a(io);
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept();
    benchmark::DoNotOptimize(b);
  }
}

// Takes the cipher's getter and not its result, so OpenSSL is called when the benchmark runs and
// not while it is being registered.
void BM_AeadSeal(benchmark::State& state, const EVP_CIPHER* (*cipher)()) {
  const auto in = bench::encoded(packet_of(static_cast<std::size_t>(state.range(0))));
  // Kept outside the loop so that their storage can be reused from one iteration to the next.
  std::vector<std::uint8_t> out, tags;
  bench::Aead aead(cipher());
  for (auto _ : state) {
    aead.seal(in, out, tags);
    benchmark::DoNotOptimize(out.data());
    // Together with the line above, this makes the compiler treat the sealed bytes as read, so the
    // writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The helper is given the state and runs the timed loop itself; the iteration count is final only
// once it returns.
void BM_AeadSealOpen(benchmark::State& state, const EVP_CIPHER* (*cipher)()) {
  bench::aead_round(state, bench::encoded(packet_of(static_cast<std::size_t>(state.range(0)))), cipher());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The arguments become part of the result names, such as BM_TlsFrame/65536 and
// BM_TlsFrame/8388608. The unit matches the _ms labels of the summary.
#define TLS_SIZES Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_TlsFrame)->TLS_SIZES;
BENCHMARK(BM_TcpFrame)->TLS_SIZES;
// The second argument goes into the name as well, giving BM_AeadSeal/aes128/65536, which main puts
// together again for its lookup.
BENCHMARK_CAPTURE(BM_AeadSeal, aes128, EVP_aes_128_gcm)->TLS_SIZES;
BENCHMARK_CAPTURE(BM_AeadSeal, aes256, EVP_aes_256_gcm)->TLS_SIZES;
BENCHMARK_CAPTURE(BM_AeadSealOpen, aes128, EVP_aes_128_gcm)->TLS_SIZES;
BENCHMARK_CAPTURE(BM_AeadSealOpen, aes256, EVP_aes_256_gcm)->TLS_SIZES;
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpConnect)->Unit(benchmark::kMillisecond);

using loomview::bench::Collector;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  transport::keep_frame_buffers_resident();
  const std::string cipher = bench::negotiated_cipher();
  // Picks the raw cipher figures that belong beside the TLS ones: TLS_AES_256_GCM_SHA384 gives
  // aes256. A name with neither part, such as a ChaCha20 suite, leaves this empty.
  const std::string aead = cipher.find("AES_128_GCM") != std::string::npos   ? "aes128"
                           : cipher.find("AES_256_GCM") != std::string::npos ? "aes256"
                                                                             : "";
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\n");
  // These sizes must stay equal to those in TLS_SIZES, or the names looked up will match no
  // result.
  for (const long size : {64L << 10, 8L << 20}) {
    const std::string arg = std::to_string(size);
    // With no matching AES-GCM case, NaN is printed in the two raw columns while the TLS and TCP
    // figures still appear.
    const double seal = aead.empty() ? NAN : collector.get("BM_AeadSeal/" + aead + "/" + arg);
    const double seal_open = aead.empty() ? NAN : collector.get("BM_AeadSealOpen/" + aead + "/" + arg);
    // Here aead_ms is sealing plus opening, and aead_seal_ms is sealing alone.
    std::printf("tls %s tls_ms=%.4f tcp_ms=%.4f aead_ms=%.4f aead_seal_ms=%.4f cipher=%s\n", arg.c_str(),
                collector.get("BM_TlsFrame/" + arg), collector.get("BM_TcpFrame/" + arg), seal_open, seal,
                cipher.c_str());
  }
  std::printf("tls handshake handshake_ms=%.4f tcp_connect_ms=%.4f cipher=%s\n", collector.get("BM_TlsHandshake"),
              collector.get("BM_TcpConnect"), cipher.c_str());
  return 0;
}
