/*
 * Runs the two frame pumps between loopback connections and real channels, and checks what
 * arrives, in which order, and how each pump ends. Most tests use one thread: they queue input,
 * drive the io_context with run or settle, then look at the channels and flags, so nothing changes
 * between the checks. The last test puts both pumps on one TLS stream in a thread pool, where
 * blocking channel calls and futures take the place of settle.
 */
#include "transport/frame_pumps.h"

#include "common/log.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace loomview::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Both sockets belong to the given io_context, which must outlive them. The connection waits in
// the acceptor's backlog until accept picks it up, so no second thread is needed.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  return {std::move(a), acceptor.accept()};
}

// Runs ready work until nothing is left to do without waiting: every pump is then parked on a
// channel or on a socket with no data.
void settle(asio::io_context& io) {
  // poll never blocks and returns how many handlers it ran. One empty pass is not taken as the
  // end: three in a row are needed, and any work resets the count, so passes running 4, 0, 2, 0,
  // 0, 0 handlers end after the sixth. Each pass needs restart because a context without work
  // stops.
  for (int idle = 0; idle < 3;) {
    io.restart();
    idle = io.poll() == 0 ? idle + 1 : 0;
  }
}

Bytes frames_of(const std::vector<proto::SessionMessage>& messages) {
  Bytes out;
  for (const auto& m : messages) {
    Bytes body;
    proto::encode_session_message(m, body);
    const auto n = static_cast<std::uint32_t>(body.size());
    // Length prefix with the high byte first: a body of 300 bytes gets 00 00 01 2C.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

proto::SessionMessage video(std::uint64_t id) {
  proto::VideoPacket p;
  p.set_frame_id(id);
  return proto::wrap_video_packet(p);
}

proto::SessionMessage clipboard(const std::string& text) {
  proto::ClipboardMessage c;
  c.set_content(text);
  return proto::wrap_clipboard(c);
}

// A reader pump with the test holding the other ends: the raw peer socket, both receivers and the
// flag. The senders move into the pump, so the channels close when it ends. The completion handler
// keeps a pointer to the fixture, which therefore has to stay in place while io may still run it.
struct ReaderFixture {
  asio::io_context io;
  std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
  Channel<proto::VideoPacket> screen = make_channel<proto::VideoPacket>(kScreenChannelCapacity);
  Channel<SessionEvent> events = make_channel<SessionEvent>(kEventChannelCapacity);
  tcp::socket peer{io};
  bool ended = false;

  ReaderFixture() {
    auto [ours, theirs] = socket_pair(io);
    peer = std::move(theirs);
    // Only queues the pump. Tests can still drop a receiver or fill the socket before it takes its
    // first step.
    asio::co_spawn(io,
                   framed_reader_task(make_tcp_stream(std::move(ours)), lost, std::move(screen.sender),
                                      std::move(events.sender)),
                   [this](std::exception_ptr) { ended = true; });
  }
};

TEST(WriterPump, WritesWhatIsQueuedInOrderThenEndsWhenTheSenderIsDropped) {
  asio::io_context io;
  auto [ours, theirs] = socket_pair(io);
  auto peer = make_tcp_stream(std::move(theirs));
  auto outgoing = make_channel<proto::SessionMessage>(kOutgoingChannelCapacity);
  for (auto command : {proto::EnableClipboardSync, proto::SendSecureAttention, proto::MoveToConsole}) {
    ASSERT_EQ(outgoing.sender.try_send(proto::control_message(command)), TrySend::sent);
  }
  // Dropped before the pump has even started, so the pump finds a closed channel that still holds
  // three messages and must write them all before it ends.
  outgoing.sender.reset();
  bool ended = false;
  // The handler sets ended only when the pump finished without an exception.
  asio::co_spawn(io, controller_framed_writer_task(new_frame_writer(make_tcp_stream(std::move(ours))),
                                                   std::move(outgoing.receiver)),
                 [&](std::exception_ptr e) { ended = !e; });
  std::vector<proto::ControlCommand> seen;
  std::optional<TransportErrorKind> after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) seen.push_back(proto::control_command((co_await read_message(*peer)).control()));
        try {
          // The fourth read has no frame to find and waits until the pump's end closes the stream.
          co_await read_message(*peer);
        } catch (const TransportError& e) {
          after = e.variant();
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, (std::vector{proto::EnableClipboardSync, proto::SendSecureAttention, proto::MoveToConsole}));
  // The writer was released with the pump: the peer sees the stream end.
  EXPECT_EQ(after, TransportErrorKind::ConnectionClosed);
}

TEST(WriterPump, AFailedWriteIsLoggedOnceAndLaterSendsFail) {
  log::Capture capture;
  asio::io_context io;
  auto [ours, theirs] = socket_pair(io);
  // With the sending direction shut, the very first write fails.
  ours.shutdown(tcp::socket::shutdown_send);
  auto outgoing = make_channel<proto::SessionMessage>(kOutgoingChannelCapacity);
  outgoing.sender.try_send(proto::control_message(proto::Ping));
  outgoing.sender.try_send(proto::control_message(proto::Pong));
  asio::co_spawn(io, controller_framed_writer_task(new_frame_writer(make_tcp_stream(std::move(ours))),
                                                   std::move(outgoing.receiver)),
                 asio::detached);
  io.run();
  EXPECT_EQ(capture.count("Failed to send input event: I/O error: Broken pipe"), 1u);
  const auto records = capture.records();
  // Two messages were queued but one record exists: the pump ended at the first failure and never
  // tried the second.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "loomview_cli");
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(outgoing.sender.try_send(proto::control_message(proto::Ping)), TrySend::closed);
}

TEST(ReaderPump, SortsPayloadsAndDropsTheRest) {
  ReaderFixture f;
  proto::AuthResult result;
  result.set_authenticated(true);
  proto::InputEvent input;
  input.mutable_key()->set_key_code(4);
  proto::FileTransferMessage transfer;
  transfer.set_transfer_id("t");
  // Authentication, input and the empty message come first, so dropping them must not end the
  // pump. The rest stays below both channel capacities, as nobody receives while the pump runs.
  const Bytes wire = frames_of({proto::wrap_auth_result(result, false), proto::wrap_input_event(input),
                                proto::SessionMessage(), proto::control_message(proto::SecureAttentionStatus),
                                video(1), clipboard("hi"), proto::wrap_file_transfer(transfer), video(2)});
  asio::write(f.peer, asio::buffer(wire));
  // The bytes already sent are still delivered. After the eighth frame the pump meets the end of
  // the stream, which sets the flag and lets io.run return.
  f.peer.close();
  f.io.run();
  EXPECT_TRUE(f.ended);
  EXPECT_TRUE(f.lost->load());
  std::vector<std::uint64_t> ids;
  while (auto p = f.screen.receiver.try_receive()) ids.push_back(p->frame_id());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  std::vector<std::size_t> kinds;
  while (auto e = f.events.receiver.try_receive()) kinds.push_back(e->index());
  // The indexes are positions in SessionEvent: control 0, clipboard 1, file transfer 2. They also
  // show that the order on the wire was kept.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2}));
  // Both channels are closed once drained: the pump released its senders.
  bool closed = false;
  f.events.receiver.try_receive(&closed);
  EXPECT_TRUE(closed);
}

TEST(ReaderPump, ABodyThatDoesNotDecodeCountsAsALostConnection) {
  ReaderFixture f;
  // A complete frame with a one-byte body: 08 announces a varint that never comes. The peer stays
  // open, so the flag can only come from the decode error.
  const Bytes wire = {0x00, 0x00, 0x00, 0x01, 0x08};
  asio::write(f.peer, asio::buffer(wire));
  settle(f.io);
  EXPECT_TRUE(f.ended);
  EXPECT_TRUE(f.lost->load());
}

TEST(ReaderPump, AFullScreenChannelHoldsBackTheFramesBehindIt) {
  ReaderFixture f;
  std::vector<proto::SessionMessage> messages;
  // Nine packets against a capacity of eight: the pump reads the ninth and waits with it in hand,
  // so the control message behind it stays unread although the event channel is empty.
  for (std::uint64_t i = 1; i <= 9; ++i) messages.push_back(video(i));
  messages.push_back(proto::control_message(proto::MoveToConsoleStatus));
  asio::write(f.peer, asio::buffer(frames_of(messages)));
  settle(f.io);
  EXPECT_EQ(f.screen.receiver.size(), 8u);
  EXPECT_EQ(f.events.receiver.size(), 0u);
  // Taking one packet frees one slot. The ninth moves in, which brings the size back to eight, and
  // the pump goes on to the control message.
  ASSERT_EQ(f.screen.receiver.try_receive()->frame_id(), 1u);
  settle(f.io);
  EXPECT_EQ(f.screen.receiver.size(), 8u);
  ASSERT_EQ(f.events.receiver.size(), 1u);
  EXPECT_FALSE(f.ended);
  EXPECT_FALSE(f.lost->load());
}

TEST(ReaderPump, EndsWithoutTheFlagWhenTheSessionLetsGoOfAChannel) {
  ReaderFixture f;
  // The clipboard message is read without trouble but cannot be delivered, so the pump stops for a
  // reason that is not the connection's.
  f.events.receiver.reset();
  asio::write(f.peer, asio::buffer(frames_of({clipboard("x")})));
  settle(f.io);
  EXPECT_TRUE(f.ended);
  EXPECT_FALSE(f.lost->load());
}

TEST(ReaderPump, CancellingItIsNotALostConnection) {
  asio::io_context io;
  auto [ours, theirs] = socket_pair(io);
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto screen = make_channel<proto::VideoPacket>(kScreenChannelCapacity);
  auto events = make_channel<SessionEvent>(kEventChannelCapacity);
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io,
                 framed_reader_task(make_tcp_stream(std::move(ours)), lost, std::move(screen.sender),
                                    std::move(events.sender)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // Lets the pump reach its read first, so the cancellation hits a pending operation and not a
  // coroutine that has yet to start.
  settle(io);
  // A coroutine started by co_spawn reacts to terminal cancellation only, unless it changes its
  // own cancellation state.
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(lost->load());
}

// Both pumps on one TLS stream, on a run time with several threads: reads and writes overlap.
TEST(Pumps, ShareOneTlsStreamAcrossThreads) {
  const auto identity = generate_self_signed_identity();
  const auto server = server_config_from_identity(identity);
  const auto client = client_config_for_host(identity.cert_der);
  asio::thread_pool pool(4);
  tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket raw_client(pool);
  raw_client.connect(acceptor.local_endpoint());
  tcp::socket raw_server = acceptor.accept();

  constexpr int kCount = 200;
  auto host_side = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<int> {
        auto stream = make_tls_stream(co_await transport_tls_accept(server, std::move(raw_server)));
        FrameWriter writer = new_frame_writer(stream);
        // Echo every clipboard message back as a screen packet with the same number, then hang up.
        for (int i = 0; i < kCount; ++i) {
          // The number travels as text one way and as the frame id the other way: clipboard "17"
          // comes back as packet 17.
          const auto m = co_await read_message(*stream);
          co_await write_message(writer, video(std::stoull(m.clipboard().content())));
        }
        // Returning destroys the writer and the stream, which is the hang-up the reader pump is
        // waiting for.
        co_return kCount;
      },
      asio::use_future);

  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto screen = make_channel<proto::VideoPacket>(kScreenChannelCapacity);
  auto events = make_channel<SessionEvent>(kEventChannelCapacity);
  auto outgoing = make_channel<proto::SessionMessage>(kOutgoingChannelCapacity);
  auto ready = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        auto stream = make_tls_stream(co_await transport_tls_connect(client, std::move(raw_client)));
        // Both pumps hold a pointer to the same stream, so it stays open until the second of them
        // has ended.
        asio::co_spawn(pool, controller_framed_writer_task(new_frame_writer(stream), std::move(outgoing.receiver)),
                       asio::detached);
        asio::co_spawn(pool, framed_reader_task(stream, lost, std::move(screen.sender), std::move(events.sender)),
                       asio::detached);
      },
      asio::use_future);
  // Waits for the handshake and for both pumps to be spawned, and rethrows an error from
  // connecting. The moves out of the channels are then finished before this thread uses the
  // remaining ends.
  ready.get();
  // Sending needs its own thread because 200 messages exceed the 128 outgoing slots and the 8
  // screen slots: the sender may have to wait until the loop below has made room.
  std::thread producer([&] {
    for (int i = 1; i <= kCount; ++i) outgoing.sender.send(clipboard(std::to_string(i)));
  });
  std::vector<std::uint64_t> ids;
  while (ids.size() < kCount) {
    auto p = screen.receiver.receive();
    // A connection lost early closes the channel, and the loop then ends with too few ids instead
    // of waiting forever.
    if (!p) break;
    ids.push_back(p->frame_id());
  }
  producer.join();
  outgoing.sender.reset();  // the writer pump ends
  EXPECT_EQ(host_side.get(), kCount);
  // Returns once the pool has no work left, so the flag checked next has its final value.
  pool.join();  // the reader pump ends when the host hangs up
  EXPECT_TRUE(lost->load());
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(ids[i], static_cast<std::uint64_t>(i + 1));
}

}  // namespace
}  // namespace loomview::transport
