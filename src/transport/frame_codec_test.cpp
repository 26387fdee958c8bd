/*
 * Drives write_message and read_message over a real loopback TCP connection and compares the bytes
 * on the wire with frames built by hand. Loopback supplies both sockets: a test either hands an
 * end over as a stream or uses the raw socket to send odd bytes, cut a frame short or reset the
 * connection. Coroutines run only while Loopback::run drives the io_context on the calling thread,
 * so traffic too large for the socket buffers needs its other side in a second coroutine or
 * thread. Many checks send one more frame after an error, because reading it correctly proves
 * where the stream was left.
 */
#include "transport/frame_codec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// A connected pair of loopback sockets: ours (wrapped as a ByteStream) and the peer's raw socket.
struct Loopback {
  // Declared before the sockets because they are built on it and, members being destroyed in
  // reverse order, must go before it does.
  asio::io_context io;
  tcp::socket ours{io};
  tcp::socket peer{io};

  // Port 0 lets the system pick a free port. The blocking connect can finish before accept is
  // called, because the listening socket's backlog takes the connection, so one thread is enough.
  Loopback() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
  }

  // Moves the socket out, so options, shutdown or close on the raw socket have to come before this
  // call, and each end can be taken once.
  StreamPtr take_ours() { return make_tcp_stream(std::move(ours)); }
  StreamPtr take_peer() { return make_tcp_stream(std::move(peer)); }

  // Runs the coroutine to its end; its exception is rethrown.
  template <typename T>
  T run(asio::awaitable<T> task) {
    // co_spawn only queues the task. An io_context that has run out of work stays stopped, so
    // without restart a second call of run would return at once and get would wait forever. io.run
    // also waits for detached coroutines on the same context, not just for this task.
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }
};

// Builds the length prefix by hand, high byte first, so that the codec is checked against
// something other than itself. A body of 258 bytes gets the prefix 00 00 01 02.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encoded(const proto::SessionMessage& m) {
  Bytes out;
  proto::encode_session_message(m, out);
  return out;
}

proto::SessionMessage clipboard_of(std::size_t content_bytes) {
  proto::ClipboardMessage c;
  c.set_content(std::string(content_bytes, 'q'));
  return proto::wrap_clipboard(std::move(c));
}

// A message whose encoding has exactly `size` bytes.
proto::SessionMessage message_of_size(std::size_t size) {
  // Only a first guess at the overhead around the content; the loop corrects it one byte at a
  // time. Near MAX_FRAME_LEN the nested length prefixes keep their width, so one more content byte
  // makes the encoding exactly one byte longer and the loop lands on the size. The size must be at
  // least 11, or the subtraction wraps around.
  std::size_t content = size - 11;
  auto m = clipboard_of(content);
  while (m.ByteSizeLong() != size) {
    if (m.ByteSizeLong() < size) {
      ++content;
    } else {
      --content;
    }
    m = clipboard_of(content);
  }
  return m;
}

// The error of a read, or nullopt when it succeeded.
std::optional<TransportError> read_error(Loopback& net, ByteStream& stream) {
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this return statement. That is long enough because net.run finishes the coroutine
  // before it returns.
  return net.run([&]() -> asio::awaitable<std::optional<TransportError>> {
    try {
      // The decoded message is discarded. An exception of another type is not caught here and
      // comes out of net.run, failing the test.
      co_await read_message(stream);
    } catch (const TransportError& e) {
      co_return e;
    }
    co_return std::nullopt;
  }());
}

TEST(TransportError, DisplayAndDebugForms) {
  const Error decoder(proto::ProtoErrorKind::Decode, "failed to decode Protobuf message: invalid varint");
  struct Case {
    TransportError error;
    TransportErrorKind kind;
    std::string display;
    std::string debug;
  };
  // The text of the first case comes from the system's own wording of the error code. The length
  // in the last case is MAX_FRAME_LEN + 1, the smallest one refused.
  const std::vector<Case> cases = {
      {TransportError::io(asio::error::connection_reset), TransportErrorKind::Io,
       "I/O error: Connection reset by peer", "Io(Connection reset by peer)"},
      {TransportError::decode(decoder), TransportErrorKind::Decode,
       "Protobuf decode error: failed to decode Protobuf message: invalid varint",
       "Decode(failed to decode Protobuf message: invalid varint)"},
      {TransportError::encode(Error("no room")), TransportErrorKind::Encode, "Protobuf encode error: no room",
       "Encode(no room)"},
      {TransportError::connection_closed(), TransportErrorKind::ConnectionClosed, "Connection closed",
       "ConnectionClosed"},
      {TransportError::message_too_large(67'108'865), TransportErrorKind::MessageTooLarge,
       "Message exceeded maximum length (67108865 bytes)", "MessageTooLarge(67108865)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.variant(), c.kind);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.chain(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // Still told apart once copied as a plain Error.
    const Error plain = c.error;
    EXPECT_TRUE(plain.is(c.kind));
  }
}

TEST(FrameCodec, MessagesAtTheLimitCrossAndOneByteMoreIsRefusedBothWays) {
  Loopback net;
  auto ours = net.take_ours();
  auto peer = net.take_peer();
  FrameWriter writer = new_frame_writer(ours);
  EXPECT_EQ(writer.buffer().capacity(), 65'536u);
  EXPECT_TRUE(writer.buffer().empty());

  const auto at_limit = message_of_size(MAX_FRAME_LEN);
  const auto over = message_of_size(MAX_FRAME_LEN + 1);
  std::optional<TransportError> write_error;
  Bytes peer_saw(4);
  const auto received = net.run([&]() -> asio::awaitable<proto::SessionMessage> {
    // The writer runs as a second coroutine because a frame of 64 MiB does not fit in the socket
    // buffers: awaited in line, it would wait for a reader that never starts. co_spawn gets the
    // lambda itself, not its result, and keeps it for as long as the coroutine runs.
    asio::co_spawn(
        net.io,
        [&]() -> asio::awaitable<void> {
          co_await write_message(writer, at_limit);
          try {
            co_await write_message(writer, over);
          } catch (const TransportError& e) {
            write_error = e;
          }
          // The buffer has just been used for a refused message, so this frame also shows that the
          // writer still works after MessageTooLarge.
          co_await write_message(writer, proto::control_message(proto::Pong));
        },
        asio::detached);
    // The peer reads header and body raw to see the exact prefix. A false result means that the
    // buffer was filled without an error.
    EXPECT_FALSE(co_await peer->read_exact(asio::buffer(peer_saw)));
    Bytes body(MAX_FRAME_LEN);
    EXPECT_FALSE(co_await peer->read_exact(asio::buffer(body)));
    // Nothing of the refused message reached the stream: the next frame follows at once.
    co_return co_await read_message(*peer);
  }());
  // 0x04000000 is 4 * 2^24 = 67,108,864, the limit itself.
  EXPECT_EQ(peer_saw, Bytes({0x04, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(write_error);
  EXPECT_EQ(write_error->variant(), TransportErrorKind::MessageTooLarge);
  EXPECT_EQ(write_error->length(), MAX_FRAME_LEN + 1);
  EXPECT_EQ(received.control().command(), proto::Pong);

  // Reading: exactly the limit is a frame; 04 00 00 01 is refused before any body byte is read.
  Bytes limit_frame = frame(encoded(at_limit));
  // A header announcing 67,108,865 bytes, one too many, followed by two marker bytes in the place
  // where its body would start.
  const Bytes next = {0x04, 0x00, 0x00, 0x01, 0xAB, 0xCD};
  limit_frame.insert(limit_frame.end(), next.begin(), next.end());
  std::optional<TransportError> error;
  Bytes after(2);
  const auto big = net.run([&]() -> asio::awaitable<proto::SessionMessage> {
    asio::co_spawn(
        net.io, [&]() -> asio::awaitable<void> { co_await peer->write_all({asio::buffer(limit_frame), {}}); },
        asio::detached);
    auto m = co_await read_message(*ours);
    try {
      co_await read_message(*ours);
    } catch (const TransportError& e) {
      error = e;
    }
    // The markers are still unread only if the refusal consumed the four header bytes and nothing
    // more. They are read raw, since the stream is out of step for read_message.
    EXPECT_FALSE(co_await ours->read_exact(asio::buffer(after)));
    co_return m;
  }());
  EXPECT_EQ(big.clipboard().content().size(), at_limit.clipboard().content().size());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->variant(), TransportErrorKind::MessageTooLarge);
  EXPECT_EQ(error->what(), std::string("Message exceeded maximum length (67108865 bytes)"));
  EXPECT_EQ(after, Bytes({0xAB, 0xCD}));
}

TEST(FrameCodec, PeerClosingAnywhereInAFrameIsConnectionClosed) {
  const auto body = encoded(clipboard_of(100));
  const Bytes whole = frame(body);
  struct Case {
    // Each case ends the stream at another stage of read_message: before the header, inside it,
    // and inside a body whose length is already known.
    std::string name;
    Bytes sent;
  };
  const std::vector<Case> cases = {
      {"between frames", {}},
      {"after two bytes of the length", Bytes(whole.begin(), whole.begin() + 2)},
      {"after half of the body", Bytes(whole.begin(), whole.begin() + 4 + static_cast<long>(body.size() / 2))},
  };
  for (const auto& c : cases) {
    Loopback net;
    // These few bytes fit in the socket buffer, so the blocking write returns with nobody reading.
    // Closing afterwards still delivers them, followed by the end of the stream.
    asio::write(net.peer, asio::buffer(c.sent));
    net.peer.close();
    auto ours = net.take_ours();
    const auto error = read_error(net, *ours);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->variant(), TransportErrorKind::ConnectionClosed) << c.name;
    EXPECT_EQ(error->what(), std::string("Connection closed"));
  }
}

TEST(FrameCodec, ResetByThePeerIsAnIoError) {
  Loopback net;
  // Lingering with a zero timeout makes close send a reset instead of an orderly end, which is
  // what separates this Io case from ConnectionClosed.
  net.peer.set_option(asio::socket_base::linger(true, 0));
  net.peer.close();
  auto ours = net.take_ours();
  const auto error = read_error(net, *ours);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->variant(), TransportErrorKind::Io);
  EXPECT_EQ(error->what(), std::string("I/O error: Connection reset by peer"));
}

TEST(FrameCodec, ReadsFramesBackToBackAndStaysInStepAfterADecodeError) {
  Loopback net;
  Bytes packet;
  // The empty body is a valid message with no field set. In the second body 08 announces a varint
  // for field 1, and the high bit of FF promises another byte that the body doesn't have, so
  // decoding fails although the frame itself is complete.
  for (const Bytes& f : {frame({}), frame({0x08, 0xFF}), frame(encoded(proto::control_message(proto::MoveToConsole))),
                         frame(encoded(clipboard_of(3)))}) {
    packet.insert(packet.end(), f.begin(), f.end());
  }
  // All four frames in one write, so they arrive together.
  asio::write(net.peer, asio::buffer(packet));
  auto ours = net.take_ours();
  std::optional<TransportError> decode;
  const auto messages = net.run([&]() -> asio::awaitable<std::vector<proto::SessionMessage>> {
    std::vector<proto::SessionMessage> out;
    out.push_back(co_await read_message(*ours));
    try {
      co_await read_message(*ours);
    } catch (const TransportError& e) {
      decode = e;
    }
    // This read succeeds only if the failed one consumed its two body bytes and took nothing from
    // the frame behind it.
    out.push_back(co_await read_message(*ours));
    out.push_back(co_await read_message(*ours));
    co_return out;
  }());
  EXPECT_EQ(messages[0].payload_case(), proto::SessionMessage::PAYLOAD_NOT_SET);
  EXPECT_EQ(messages[0].type(), 0);
  ASSERT_TRUE(decode);
  EXPECT_EQ(decode->variant(), TransportErrorKind::Decode);
  EXPECT_EQ(decode->what(), std::string("Protobuf decode error: failed to decode Protobuf message: "
                                        "SessionMessage.type: invalid varint"));
  EXPECT_EQ(messages[1].control().command(), proto::MoveToConsole);
  EXPECT_EQ(messages[2].clipboard().content(), "qqq");
}

TEST(FrameCodec, WriterClearsItsBufferAndKeepsItsCapacity) {
  Loopback net;
  FrameWriter writer = new_frame_writer(net.take_ours());
  const auto large = clipboard_of(1'000'000);
  const auto small = proto::control_message(proto::EnableClipboardSync);
  net.run([&]() -> asio::awaitable<void> {
    co_await write_message(writer, large);
    co_await write_message(writer, small);
  }());
  // The buffer started at 65,536 bytes and grew for the large message; clearing it for the small
  // one must not give that memory back.
  EXPECT_GE(writer.buffer().capacity(), large.ByteSizeLong());
  Bytes expected = frame(encoded(large));
  // Had the buffer not been cleared, bytes of the large message would show up in the second frame
  // and the comparison below would fail.
  const Bytes small_frame = frame(encoded(small));
  expected.insert(expected.end(), small_frame.begin(), small_frame.end());
  Bytes wire(expected.size());
  asio::read(net.peer, asio::buffer(wire));
  EXPECT_EQ(wire, expected);
}

TEST(FrameCodec, ReaderReusedAcrossALargeThenASmallFrameReturnsExactlyTheSmallFrame) {
  Loopback net;
  proto::VideoPacket big;
  big.set_frame_id(7);
  big.set_data(std::string(3'000'000, '\x5A'));
  const auto large = proto::wrap_video_packet(big);
  // Decoding a body that ran on into the large frame's leftover bytes would add fields or fail.
  const auto small = clipboard_of(5);
  // Encodes to zero bytes, so its frame is a header alone and the reader has to cope with an empty
  // body while its buffer has held megabytes.
  const auto empty = proto::SessionMessage();
  auto ours = net.take_ours();
  auto peer = new_frame_writer(net.take_peer());
  std::vector<proto::SessionMessage> got;
  net.run([&]() -> asio::awaitable<void> {
    // The writer joins the executor this coroutine runs on, so the two take turns on one thread:
    // each 3 MB frame is written while the loop below drains it.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          for (const auto* m : {&large, &small, &empty, &large}) co_await write_message(peer, *m);
        },
        asio::detached);
    for (int i = 0; i < 4; ++i) got.push_back(co_await read_message(*ours));
  }());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(encoded(got[0]), encoded(large));
  EXPECT_EQ(encoded(got[1]), encoded(small));
  EXPECT_EQ(got[1].clipboard().content(), "qqqqq");
  EXPECT_EQ(encoded(got[2]), Bytes{});
  EXPECT_EQ(encoded(got[3]), encoded(large));
  // The read buffer belongs to the stream, not to a single call, so its capacity can still be seen
  // after the reads.
  EXPECT_GE(ours->read_buffer().capacity(), large.ByteSizeLong());
}

// A screen packet large enough to be read with its data apart, with many rectangles in front of it.
proto::SessionMessage large_packet(std::size_t rects) {
  proto::VideoPacket p;
  p.set_codec(4);
  p.set_frame_id(3);
  // The index as x makes every rectangle different, so a lost or reordered one changes the
  // encoding.
  for (std::size_t i = 0; i < rects; ++i) p.add_dirty_rects()->set_x(static_cast<std::uint32_t>(i));
  std::string data(400'000, '\0');
  // A pattern that repeats only every 256 bytes, so data shifted by a smaller distance doesn't
  // compare equal. At i = 20 the product 260 is stored as 4.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  p.set_data(std::move(data));
  p.set_uncompressed_size(1'000'000);
  return proto::wrap_video_packet(std::move(p));
}

TEST(FrameCodec, LargeFramesCrossWholeAndABadOneLeavesTheStreamInStep) {
  Loopback net;
  const auto many_rects = large_packet(3000);  // its data starts past the first read
  Bytes bad = encoded(large_packet(1));
  // The value 1,000,000 takes three varint bytes, which puts its tag fourth from the end. The low
  // three bits of 0x4D give wire type 5, where a varint has 0.
  bad[bad.size() - 4] = 0x4D;  // uncompressed_size, after the data, with a wrong wire type
  std::string expected_error;
  // The expected text comes from decoding the same body in one piece, so the read from the stream
  // must report the very same error.
  try {
    proto::decode_session_message(bad);
  } catch (const Error& e) {
    expected_error = "Protobuf decode error: " + e.message();
  }
  // Catches a body that decoded after all. It stands before the thread starts, since a fatal
  // assertion that leaves the function with an unjoined thread would terminate the process.
  ASSERT_FALSE(expected_error.empty());
  Bytes wire = frame(encoded(many_rects));
  for (const Bytes& f : {frame(bad), frame(encoded(large_packet(1))), frame(encoded(clipboard_of(4)))}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // More than a megabyte goes out in one blocking write, so it needs its own thread while the
  // reads below drain the socket.
  std::thread peer([&] { asio::write(net.peer, asio::buffer(wire)); });
  auto ours = net.take_ours();
  std::vector<proto::SessionMessage> got;
  std::optional<TransportError> error;
  net.run([&]() -> asio::awaitable<void> {
    got.push_back(co_await read_message(*ours));
    try {
      co_await read_message(*ours);
    } catch (const TransportError& e) {
      error = e;
    }
    got.push_back(co_await read_message(*ours));
    got.push_back(co_await read_message(*ours));
  }());
  // Joined before the fatal assertions for the same reason: they return from the function, and a
  // joinable thread must not be destroyed.
  peer.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(encoded(got[0]), encoded(many_rects));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->variant(), TransportErrorKind::Decode);
  EXPECT_EQ(error->what(), expected_error);
  EXPECT_EQ(encoded(got[1]), encoded(large_packet(1)));
  EXPECT_EQ(got[2].clipboard().content(), "qqqq");
}

TEST(FrameCodec, PeerClosingInsideTheDataOfALargeFrameIsConnectionClosed) {
  const Bytes whole = frame(encoded(large_packet(1)));
  // The cuts fall near the start of the data, in its middle, and after it: the last one delivers
  // all 400,000 data bytes but lacks the final two bytes of uncompressed_size.
  for (const std::size_t sent : {std::size_t{100}, whole.size() / 2, whole.size() - 2}) {
    Loopback net;
    std::thread peer([&] {
      asio::write(net.peer, asio::buffer(whole.data(), sent));
      net.peer.close();
    });
    auto ours = net.take_ours();
    const auto error = read_error(net, *ours);
    peer.join();
    ASSERT_TRUE(error) << sent;
    EXPECT_EQ(error->variant(), TransportErrorKind::ConnectionClosed) << sent;
  }
}

TEST(FrameCodec, WriteOnAClosedStreamIsAnIoError) {
  Loopback net;
  // Only the sending direction is shut, and before the socket moves into the stream. The next
  // write then fails with a broken pipe, which Asio reports as an error code instead of letting
  // the signal end the process.
  net.ours.shutdown(tcp::socket::shutdown_send);
  FrameWriter writer = new_frame_writer(net.take_ours());
  std::optional<TransportError> error;
  net.run([&]() -> asio::awaitable<void> {
    try {
      co_await write_message(writer, proto::control_message(proto::Ping));
    } catch (const TransportError& e) {
      error = e;
    }
  }());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->variant(), TransportErrorKind::Io);
  EXPECT_EQ(error->io_error(), asio::error::broken_pipe);
}

}  // namespace
}  // namespace loomview::transport
