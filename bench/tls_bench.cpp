// Frame write + read of one screen packet over a pinned TLS connection on loopback, for 64 KiB and
// 8 MiB of packet data, beside the same over plain TCP on loopback and beside raw AES-GCM of the same
// bytes in 16 KiB records (the TLS record size): sealing alone, and sealing plus opening, which is
// what one write and one read cost the two ends. Also connect + handshake per connection, beside a
// plain TCP connect. The summary at the end names the cipher the handshake chose.

#include "bench/bench_support.h"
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

constexpr std::size_t kRecordBytes = 16384;

using bench::packet_of;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

struct Pki {
  transport::ServerConfig server;
  transport::ClientConfig client;
};

const Pki& pki() {
  static const Pki keys = [] {
    const auto identity = transport::generate_self_signed_identity();
    return Pki{transport::server_config_from_identity(identity), transport::client_config_for_host(identity.cert_der)};
  }();
  return keys;
}

struct TlsPair {
  transport::TlsStream client;
  transport::TlsStream server;
};

TlsPair tls_pair(asio::io_context& io, tcp::acceptor& acceptor) {
  std::optional<transport::TlsStream> client, server;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        server.emplace(co_await transport::transport_tls_accept(pki().server, std::move(socket)));
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        client.emplace(co_await transport::transport_tls_connect(pki().client, std::move(socket)));
      },
      rethrow);
  io.restart();
  io.run();
  return TlsPair{std::move(*client), std::move(*server)};
}

tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

void frame_round(asio::io_context& io, transport::FrameWriter& writer, transport::ByteStream& reader,
                 const proto::SessionMessage& message) {
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await transport::write_message(writer, message); }, rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto m = co_await transport::read_message(reader);
        benchmark::DoNotOptimize(m);
      },
      rethrow);
  io.restart();
  io.run();
}

void BM_TlsFrame(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  auto pair = tls_pair(io, acceptor);
  auto reader = transport::make_tls_stream(std::move(pair.server));
  auto writer = transport::new_frame_writer(transport::make_tls_stream(std::move(pair.client)));
  for (auto _ : state) frame_round(io, writer, *reader, message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TcpFrame(benchmark::State& state) {
  const auto message = packet_of(static_cast<std::size_t>(state.range(0)));
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  auto reader = transport::make_tcp_stream(acceptor.accept());
  auto writer = transport::new_frame_writer(transport::make_tcp_stream(std::move(a)));
  for (auto _ : state) frame_round(io, writer, *reader, message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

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

// AES-GCM over the encoded frame in TLS-sized records, each with its own nonce and tag, as the
// record layer does it: one context per direction, keyed once, only the nonce set per record.
class Aead {
 public:
  explicit Aead(const EVP_CIPHER* cipher) : sealer_(EVP_CIPHER_CTX_new()), opener_(EVP_CIPHER_CTX_new()) {
    const std::vector<std::uint8_t> key(static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)), 0x42);
    if (sealer_ == nullptr || opener_ == nullptr ||
        EVP_EncryptInit_ex(sealer_, cipher, nullptr, key.data(), iv_) != 1 ||
        EVP_DecryptInit_ex(opener_, cipher, nullptr, key.data(), iv_) != 1) {
      fail();
    }
  }
  ~Aead() {
    EVP_CIPHER_CTX_free(sealer_);
    EVP_CIPHER_CTX_free(opener_);
  }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  void seal(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& tags) {
    out.resize(in.size());
    tags.resize((in.size() + kRecordBytes - 1) / kRecordBytes * 16);
    for (std::size_t off = 0, rec = 0; off < in.size(); off += kRecordBytes, ++rec) {
      const int n = static_cast<int>(std::min(kRecordBytes, in.size() - off));
      set_nonce(rec);
      int len = 0;
      if (EVP_EncryptInit_ex(sealer_, nullptr, nullptr, nullptr, iv_) != 1 ||
          EVP_EncryptUpdate(sealer_, out.data() + off, &len, in.data() + off, n) != 1 ||
          EVP_EncryptFinal_ex(sealer_, out.data() + off + len, &len) != 1 ||
          EVP_CIPHER_CTX_ctrl(sealer_, EVP_CTRL_GCM_GET_TAG, 16, tags.data() + rec * 16) != 1) {
        fail();
      }
    }
  }

  void open(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& tags, std::vector<std::uint8_t>& out) {
    out.resize(in.size());
    for (std::size_t off = 0, rec = 0; off < in.size(); off += kRecordBytes, ++rec) {
      const int n = static_cast<int>(std::min(kRecordBytes, in.size() - off));
      set_nonce(rec);
      int len = 0;
      if (EVP_DecryptInit_ex(opener_, nullptr, nullptr, nullptr, iv_) != 1 ||
          EVP_DecryptUpdate(opener_, out.data() + off, &len, in.data() + off, n) != 1 ||
          EVP_CIPHER_CTX_ctrl(opener_, EVP_CTRL_GCM_SET_TAG, 16, tags.data() + rec * 16) != 1 ||
          EVP_DecryptFinal_ex(opener_, out.data() + off + len, &len) != 1) {
        fail();  // also a tag mismatch: the two halves must agree
      }
    }
  }

 private:
  void set_nonce(std::size_t record) { std::memcpy(iv_ + 4, &record, sizeof record); }
  [[noreturn]] static void fail() { throw std::runtime_error("AES-GCM failed"); }

  EVP_CIPHER_CTX* sealer_;
  EVP_CIPHER_CTX* opener_;
  std::uint8_t iv_[12] = {};
};

std::vector<std::uint8_t> encoded(std::size_t bytes) {
  std::vector<std::uint8_t> out;
  proto::encode_session_message(packet_of(bytes), out);
  return out;
}

void BM_AeadSeal(benchmark::State& state, const EVP_CIPHER* (*cipher)()) {
  const auto in = encoded(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out, tags;
  Aead aead(cipher());
  for (auto _ : state) {
    aead.seal(in, out, tags);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_AeadSealOpen(benchmark::State& state, const EVP_CIPHER* (*cipher)()) {
  const auto in = encoded(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> sealed, tags, back;
  Aead aead(cipher());
  for (auto _ : state) {
    aead.seal(in, sealed, tags);
    aead.open(sealed, tags, back);
    benchmark::DoNotOptimize(back.data());
    benchmark::ClobberMemory();
  }
  if (back != in) state.SkipWithError("opened bytes differ");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

#define TLS_SIZES Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_TlsFrame)->TLS_SIZES;
BENCHMARK(BM_TcpFrame)->TLS_SIZES;
BENCHMARK_CAPTURE(BM_AeadSeal, aes128, EVP_aes_128_gcm)->TLS_SIZES;
BENCHMARK_CAPTURE(BM_AeadSeal, aes256, EVP_aes_256_gcm)->TLS_SIZES;
BENCHMARK_CAPTURE(BM_AeadSealOpen, aes128, EVP_aes_128_gcm)->TLS_SIZES;
BENCHMARK_CAPTURE(BM_AeadSealOpen, aes256, EVP_aes_256_gcm)->TLS_SIZES;
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpConnect)->Unit(benchmark::kMillisecond);

using loomview::bench::Collector;

// The suite the handshake chooses with these configurations.
std::string negotiated_cipher() {
  asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  auto pair = tls_pair(io, acceptor);
  return SSL_CIPHER_get_name(SSL_get_current_cipher(pair.client.native_handle()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string cipher = negotiated_cipher();
  const std::string aead = cipher.find("AES_128_GCM") != std::string::npos   ? "aes128"
                           : cipher.find("AES_256_GCM") != std::string::npos ? "aes256"
                                                                             : "";
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\n");
  for (const long size : {64L << 10, 8L << 20}) {
    const std::string arg = std::to_string(size);
    const double seal = aead.empty() ? NAN : collector.get("BM_AeadSeal/" + aead + "/" + arg);
    const double seal_open = aead.empty() ? NAN : collector.get("BM_AeadSealOpen/" + aead + "/" + arg);
    std::printf("tls %s tls_ms=%.4f tcp_ms=%.4f aead_ms=%.4f aead_seal_ms=%.4f cipher=%s\n", arg.c_str(),
                collector.get("BM_TlsFrame/" + arg), collector.get("BM_TcpFrame/" + arg), seal_open, seal,
                cipher.c_str());
  }
  std::printf("tls handshake handshake_ms=%.4f tcp_connect_ms=%.4f cipher=%s\n", collector.get("BM_TlsHandshake"),
              collector.get("BM_TcpConnect"), cipher.c_str());
  return 0;
}
