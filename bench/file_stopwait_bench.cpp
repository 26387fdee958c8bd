// The least work a file transfer over a session can do, as the yardstick of the real one: a bare
// pinned TLS pair on loopback moves a file in 64 KiB chunk frames. The sender reads each chunk and
// hashes it for its checksum; the receiver checks the checksum, feeds the whole-file hash, writes the
// chunk and, at the end, syncs the file. Stop-and-wait answers every chunk with a small frame before
// the next leaves, as the protocol does; streamed sends every chunk at once and answers once.
//
// Usage: file_stopwait_bench FILE OUT_DIR     prints raw_stopwait_mib_s=.. raw_stream_mib_s=..

#include "transport/frame_codec.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace loomview;

// The size of the read buffer and so the largest chunk. A file of 150,000 bytes, read without
// short reads, goes as chunks of 65,536, 65,536 and 18,928 bytes and then an empty one.
constexpr std::size_t kChunk = 65'536;

// Incremental SHA-256 over an OpenSSL context that the object owns. Copying is deleted because two
// objects holding one context would free it twice.
class Hash {
 public:
  Hash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  void update(const std::string& data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Returns the 32 raw digest bytes, not hex text. It finalizes the context, so no update() may
  // follow.
  std::string finish() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256(const std::string& data) {
  Hash h;
  h.update(data);
  return h.finish();
}

// Builds the answer frame used both for a single chunk and for the end of the transfer. The sender
// reads it only to know that it arrived and doesn't look at the index or the success flag.
proto::SessionMessage small_frame(std::uint32_t index) {
  proto::FileTransferMessage m;
  m.set_transfer_id("bench");
  m.mutable_file_ack()->set_chunk_index(index);
  m.mutable_file_ack()->set_success(true);
  return proto::wrap_file_transfer(std::move(m));
}

// Each read() becomes one chunk, whatever its length, and a read of zero bytes still sends its
// empty chunk before the loop ends. The sender waits for no answer to that chunk inside the loop,
// since the receiver's final answer covers it. A file of three data chunks thus brings four
// answers with stop-and-wait and one when streamed.
asio::awaitable<void> send_file(transport::StreamPtr stream, std::string path, bool stop_and_wait) {
  auto writer = transport::new_frame_writer(stream);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string buffer(kChunk, '\0');
  for (std::uint32_t index = 0;; ++index) {
    const ssize_t n = ::read(fd, buffer.data(), kChunk);
    if (n < 0) throw std::runtime_error("read failed");
    // A new message each round, because the write below moves it away.
    proto::FileTransferMessage m;
    m.set_transfer_id("bench");
    auto* chunk = m.mutable_file_chunk();
    chunk->set_chunk_index(index);
    chunk->set_data(buffer.data(), static_cast<std::size_t>(n));
    // Hashes the bytes held in the message, so the data must be set first.
    chunk->set_checksum(sha256(chunk->data()));
    co_await transport::write_message(writer, proto::wrap_file_transfer(std::move(m)));
    if (n == 0) break;  // the empty chunk marks the end
    if (stop_and_wait) (void)co_await transport::read_message(*stream);
  }
  ::close(fd);
  (void)co_await transport::read_message(*stream);  // the receiver's final answer
}

// Mirrors send_file: both sides must be given the same stop_and_wait value, or one would wait for
// answers the other never sends.
asio::awaitable<void> receive_file(transport::StreamPtr stream, std::string path, bool stop_and_wait) {
  auto writer = transport::new_frame_writer(stream);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // Its digest is thrown away at the end; only the cost of computing it belongs to the
  // measurement.
  Hash whole;
  for (;;) {
    proto::SessionMessage m = co_await transport::read_message(*stream);
    // A reference into m, valid until the end of this round. A message of another kind would read
    // as an empty chunk with an empty checksum, which fails the comparison below because a real
    // digest has 32 bytes.
    const auto& chunk = m.file_transfer().file_chunk();
    if (sha256(chunk.data()) != chunk.checksum()) throw std::runtime_error("checksum mismatch");
    whole.update(chunk.data());
    // A short write counts as a failure; the rest isn't retried. The empty end chunk passes, as
    // writing zero bytes returns 0.
    if (::write(fd, chunk.data().data(), chunk.data().size()) != static_cast<ssize_t>(chunk.data().size())) {
      throw std::runtime_error("write failed");
    }
    // Leaves before the per-chunk answer, so the end chunk is answered only once, after the sync.
    if (chunk.data().empty()) break;
    if (stop_and_wait) co_await transport::write_message(writer, small_frame(chunk.chunk_index()));
  }
  (void)whole.finish();
  ::fsync(fd);
  ::close(fd);
  // Sent after fsync, so the sender's last read also waits for the file to be synced.
  co_await transport::write_message(writer, small_frame(0));
}

// Seconds from the first chunk to the receiver's synced end.
double run_once(const std::string& file, const std::string& out, bool stop_and_wait) {
  // Made once and shared by both runs, so key generation isn't repeated. The client pins this very
  // certificate.
  static const auto identity = transport::generate_self_signed_identity();
  const auto server_config = transport::server_config_from_identity(identity);
  const auto client_config = transport::client_config_for_host(identity.cert_der);
  // One context per side, each run by its own thread, so that sending and receiving can overlap as
  // they would between two processes.
  asio::io_context sender_io, receiver_io;
  // Port 0 lets the system pick a free port, which the client reads from local_endpoint(). The
  // acceptor is already listening before either coroutine starts.
  tcp::acceptor acceptor(receiver_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<transport::StreamPtr> server_ready, client_ready;
  asio::co_spawn(
      receiver_io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        server_ready.set_value(transport::make_tls_stream(co_await transport::transport_tls_accept(server_config, std::move(socket))));
      },
      [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  asio::co_spawn(
      sender_io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(sender_io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        client_ready.set_value(transport::make_tls_stream(co_await transport::transport_tls_connect(client_config, std::move(socket))));
      },
      [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  std::thread handshake_r([&] { receiver_io.run(); });
  sender_io.run();
  handshake_r.join();
  transport::StreamPtr server = server_ready.get_future().get();
  transport::StreamPtr client = client_ready.get_future().get();
  // A context whose run() has returned for lack of work stays stopped, and the next run() would
  // return at once without restart(). The contexts are reused because each stream's socket is
  // bound to its own.
  sender_io.restart();
  receiver_io.restart();

  // The clock starts here, so the connection and the TLS handshake aren't counted.
  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr failed;
  auto note = [&](std::exception_ptr e) { if (e) failed = e; };
  asio::co_spawn(receiver_io, receive_file(server, out, stop_and_wait), note);
  asio::co_spawn(sender_io, send_file(client, file, stop_and_wait), note);
  std::thread receiver([&] { receiver_io.run(); });
  sender_io.run();
  receiver.join();
  // Rethrown only after the join, so main can report the error with no thread left running.
  if (failed) std::rethrow_exception(failed);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: file_stopwait_bench FILE OUT_DIR\n");
    return 2;
  }
  const std::string file = argv[1];
  // Both runs write to this one path; opening it truncates what the first run left.
  const std::string out = (std::filesystem::path(argv[2]) / "raw-received.bin").string();
  const double mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  try {
    const double stopwait = run_once(file, out, true);
    const double stream = run_once(file, out, false);
    std::filesystem::remove(out);
    // Rates are the file's MiB over the seconds of each run: 100 MiB in 0.5 s prints 200.0.
    std::printf("raw_stopwait_mib_s=%.1f raw_stream_mib_s=%.1f\n", mib / stopwait, mib / stream);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file_stopwait_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
