#pragma once

// Pieces the frame and TLS benchmarks share: a pinned TLS pair on loopback, raw AES-GCM in TLS-sized
// records as the yardstick of the record layer, and a write + read round of one frame whose two ends
// run on their own threads, as the two processes of a session do.

#include "proto/session_message.h"
#include "transport/frame_codec.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loomview::bench {

inline constexpr std::size_t kRecordBytes = 16384;

inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

struct Pki {
  transport::ServerConfig server;
  transport::ClientConfig client;
};

inline const Pki& pki() {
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

inline boost::asio::ip::tcp::acceptor loopback_acceptor(boost::asio::io_context& io) {
  return {io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
}

// The handshake runs on io (the caller's thread); the client's socket belongs to client_io, which
// must be running already when it is not io itself.
inline TlsPair tls_pair(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                        boost::asio::io_context& client_io) {
  namespace asio = boost::asio;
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
        asio::ip::tcp::socket socket(client_io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        client.emplace(co_await transport::transport_tls_connect(pki().client, std::move(socket)));
      },
      rethrow);
  io.restart();
  io.run();
  return TlsPair{std::move(*client), std::move(*server)};
}

inline TlsPair tls_pair(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor) {
  return tls_pair(io, acceptor, io);
}

// The suite the handshake chooses with these configurations, and the matching AEAD name.
inline std::string negotiated_cipher() {
  boost::asio::io_context io;
  auto acceptor = loopback_acceptor(io);
  auto pair = tls_pair(io, acceptor);
  return SSL_CIPHER_get_name(SSL_get_current_cipher(pair.client.native_handle()));
}

inline const EVP_CIPHER* aead_for(const std::string& cipher) {
  if (cipher.find("AES_128_GCM") != std::string::npos) return EVP_aes_128_gcm();
  if (cipher.find("AES_256_GCM") != std::string::npos) return EVP_aes_256_gcm();
  return nullptr;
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

// Seal and open of the encoded frame, as one write and one read cost the two ends of a TLS stream.
inline void aead_round(benchmark::State& state, const std::vector<std::uint8_t>& in, const EVP_CIPHER* cipher) {
  std::vector<std::uint8_t> sealed, tags, back;
  Aead aead(cipher);
  for (auto _ : state) {
    aead.seal(in, sealed, tags);
    aead.open(sealed, tags, back);
    benchmark::DoNotOptimize(back.data());
    benchmark::ClobberMemory();
  }
  if (back != in) state.SkipWithError("opened bytes differ");
}

// One frame written on a thread of its own and read on the calling thread, per call.
class FrameRound {
 public:
  FrameRound() : guard_(boost::asio::make_work_guard(writer_io_)), thread_([this] { writer_io_.run(); }) {}
  ~FrameRound() {
    guard_.reset();
    thread_.join();
  }
  FrameRound(const FrameRound&) = delete;
  FrameRound& operator=(const FrameRound&) = delete;

  boost::asio::io_context& writer_io() { return writer_io_; }
  boost::asio::io_context& reader_io() { return reader_io_; }

  void run(transport::FrameWriter& writer, transport::ByteStream& reader, const proto::SessionMessage& message) {
    namespace asio = boost::asio;
    std::promise<void> written;
    asio::co_spawn(
        writer_io_, [&]() -> asio::awaitable<void> { co_await transport::write_message(writer, message); },
        [&](std::exception_ptr e) { e ? written.set_exception(e) : written.set_value(); });
    asio::co_spawn(
        reader_io_,
        [&]() -> asio::awaitable<void> {
          auto m = co_await transport::read_message(reader);
          benchmark::DoNotOptimize(m);
        },
        rethrow);
    reader_io_.restart();
    reader_io_.run();
    written.get_future().get();
  }

 private:
  boost::asio::io_context writer_io_;
  boost::asio::io_context reader_io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The encoding of a message, as it travels in a frame body.
inline std::vector<std::uint8_t> encoded(const proto::SessionMessage& message) {
  std::vector<std::uint8_t> out;
  proto::encode_session_message(message, out);
  return out;
}

}  // namespace loomview::bench
