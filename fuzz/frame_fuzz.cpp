// Frames from a peer: the bytes are read as a stream of frames through the frame reader, each body
// decoded as a SessionMessage. Every message that decodes must survive a write and a second read
// unchanged, and every refusal must be one of the reader's own errors.

#include "transport/frame_codec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {

namespace asio = boost::asio;
using loomview::transport::ByteStream;

// Reads from fixed bytes; writes collect into a vector.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> input) : input_(input) {}

  asio::awaitable<boost::system::error_code> read_exact(asio::mutable_buffer buffer) override {
    if (input_.size() - pos_ < buffer.size()) {
      pos_ = input_.size();
      co_return asio::error::eof;
    }
    if (buffer.size() > 0) std::memcpy(buffer.data(), input_.data() + pos_, buffer.size());
    pos_ += buffer.size();
    co_return boost::system::error_code{};
  }

  asio::awaitable<boost::system::error_code> write_all(std::array<asio::const_buffer, 2> buffers) override {
    for (const auto& b : buffers) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      written.insert(written.end(), p, p + b.size());
    }
    co_return boost::system::error_code{};
  }

  // The body length the next frame announces, when its header is all there.
  std::optional<std::uint32_t> next_length() const {
    if (input_.size() - pos_ < 4) return std::nullopt;
    const auto* h = input_.data() + pos_;
    return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  }
  std::size_t remaining() const { return input_.size() - pos_; }

  std::vector<std::uint8_t> written;

 private:
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> encoded(const loomview::proto::SessionMessage& m) {
  std::vector<std::uint8_t> out;
  loomview::proto::encode_session_message(m, out);
  return out;
}

asio::awaitable<void> read_all(std::span<const std::uint8_t> input) {
  using loomview::transport::TransportError;
  using loomview::transport::TransportErrorKind;
  MemoryStream reader(input);
  for (;;) {
    // A body announced beyond the input ends in ConnectionClosed once the buffer is made; skip the
    // pointless allocation of up to the frame limit.
    if (const auto n = reader.next_length(); n && *n <= loomview::transport::MAX_FRAME_LEN && *n > reader.remaining() - 4) {
      co_return;
    }
    loomview::proto::SessionMessage message;
    try {
      message = co_await loomview::transport::read_message(reader);
    } catch (const TransportError& e) {
      if (e.variant() == TransportErrorKind::Io) std::abort();
      co_return;
    }
    auto out = std::make_shared<MemoryStream>(std::span<const std::uint8_t>());
    auto writer = loomview::transport::new_frame_writer(out);
    co_await loomview::transport::write_message(writer, message);
    MemoryStream again(out->written);
    const auto back = co_await loomview::transport::read_message(again);
    if (encoded(back) != encoded(message)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  bool failed = false;
  asio::co_spawn(io, read_all(std::span(data, size)), [&](std::exception_ptr e) { failed = e != nullptr; });
  io.run();
  if (failed) std::abort();
  return 0;
}
