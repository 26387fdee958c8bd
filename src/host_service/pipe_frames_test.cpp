/*
 * Pins down the frame codec and the socket I/O built on it, mostly through tables that pair an
 * input with the exact error text it must give, where an empty text means success. Small builders
 * put requests, desktop pictures, status reports and frame headers together byte by byte, so the
 * decoders are checked against bytes laid out here and not against the encoder. The PipeIo fixture
 * then runs the coroutines over a connected socket pair: a test writes raw bytes on the server end
 * and reads them as a frame on the client end. Several cases break two rules at once to fix which
 * check comes first.
 */
#include "tests/support/error_of.h"
#include "host_service/pipe_frames.h"
#include "host_service/pipe_io.h"
#include "proto/session.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace loomview::host_service {
namespace {

using loomview::testing::error_message_of;

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

Bytes encode(const proto::InputEvent& event) {
  const std::string s = event.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Calling mutable_mouse_move marks the submessage as present even when both coordinates are zero,
// so pointer(0, 0) still encodes as a pointer event and not as an empty input.
proto::InputEvent pointer(float x, float y) {
  proto::InputEvent e;
  e.mutable_mouse_move()->set_x(x);
  e.mutable_mouse_move()->set_y(y);
  return e;
}

// The default position lies in the middle of the valid range, so a case that passes only button
// and state can be refused for those two alone.
proto::InputEvent button(int b, int state, float x = 0.5F, float y = 0.5F) {
  proto::InputEvent e;
  auto* m = e.mutable_mouse_button();
  m->set_button(b);
  m->set_state(state);
  m->set_x(x);
  m->set_y(y);
  return e;
}

proto::InputEvent scroll(int dx, int dy) {
  proto::InputEvent e;
  e.mutable_mouse_scroll()->set_delta_x(dx);
  e.mutable_mouse_scroll()->set_delta_y(dy);
  return e;
}

// Text and ctrl are filled in for every key event; the accepted "key 65535" case thereby shows
// that they do not make a key invalid.
proto::InputEvent key(std::uint32_t code, int state, int code_type) {
  proto::InputEvent e;
  auto* k = e.mutable_key();
  k->set_key_code(code);
  k->set_state(state);
  k->set_code_type(code_type);
  k->set_text("ignored");
  k->set_ctrl(true);
  return e;
}

TEST(PipeRequest, ValidationTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An event with a timestamp but no action encodes to a non-empty body, which separates "nothing
  // was sent" from "nothing to do"; both must give "Empty input".
  proto::InputEvent only_timestamp;
  only_timestamp.set_timestamp(42);
  struct Case {
    const char* name;
    std::uint8_t kind;
    Bytes body;
    std::string error;
  };
  // Limits are tested from both sides: 65535 passes as a key code and 65536 fails, and 1.0000001F
  // becomes the first float above 1. The kind is checked before the body, since kind 9 with a body
  // is still an unknown operation. The three 0xFF bytes all carry the varint continuation bit, so
  // the first protobuf tag never ends and decoding fails.
  const std::vector<Case> cases = {
      {"kind 0", 0, {}, "Unknown operation"},
      {"kind 9", 9, {}, "Unknown operation"},
      {"kind 255", 255, {}, "Unknown operation"},
      {"unknown kind with body", 9, {1}, "Unknown operation"},
      {"status", 1, {}, ""},
      {"status with a body", 1, {0}, "Unexpected command body"},
      {"stop with a body", 5, {0}, "Unexpected command body"},
      {"console move with a body", 8, {1}, "Unexpected command body"},
      {"frame", 3, {}, ""},
      {"empty input", 4, {}, "Empty input"},
      {"input without event", 4, encode(only_timestamp), "Empty input"},
      {"input over 512 bytes", 4, Bytes(513, 0), "Input limit"},
      {"garbage input", 4, {0xFF, 0xFF, 0xFF}, "failed to decode InputEvent"},
      {"pointer at 0,0", 4, encode(pointer(0.0F, 0.0F)), ""},
      {"pointer at 1,1", 4, encode(pointer(1.0F, 1.0F)), ""},
      {"pointer just over 1", 4, encode(pointer(1.0000001F, 0.5F)), "Invalid pointer"},
      {"pointer negative", 4, encode(pointer(0.5F, -0.01F)), "Invalid pointer"},
      {"pointer infinite", 4, encode(pointer(inf, 0.5F)), "Invalid pointer"},
      {"pointer NaN", 4, encode(pointer(0.5F, nan)), "Invalid pointer"},
      {"pointer 1.5", 4, encode(pointer(1.5F, 0.5F)), "Invalid pointer"},
      {"button 4 up", 4, encode(button(4, 1)), ""},
      {"button 5", 4, encode(button(5, 0)), "Invalid button"},
      {"button state 2", 4, encode(button(0, 2)), "Invalid button"},
      {"button negative", 4, encode(button(-1, 0)), "Invalid button"},
      {"button off screen", 4, encode(button(0, 0, 1.1F, 0.0F)), "Invalid button"},
      {"scroll at the limits", 4, encode(scroll(-100000, 100000)), ""},
      {"scroll under", 4, encode(scroll(-100001, 0)), "Invalid scroll"},
      {"scroll over", 4, encode(scroll(0, 100001)), "Invalid scroll"},
      {"key 65535", 4, encode(key(65535, 1, 1)), ""},
      {"key 65536", 4, encode(key(65536, 0, 0)), "Invalid key"},
      {"key state 2", 4, encode(key(4, 2, 0)), "Invalid key"},
      {"key code type 2", 4, encode(key(4, 0, 2)), "Invalid key"},
      {"key negative state", 4, encode(key(4, -1, 0)), "Invalid key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message_of([&] { validate_pipe_request(c.kind, c.body); }), c.error) << c.name;
  }
}

// Shows that 512 is an inclusive limit on the encoded bytes. The same body is accepted at 512 and
// refused at 513 with the size error, not a decoding error.
TEST(PipeRequest, InputSizeCheckedBeforeDecoding) {
  // 512 bytes of a valid event (padded with an unknown field) pass the size check and decode.
  proto::InputEvent e = pointer(0.5F, 0.5F);
  Bytes body = encode(e);
  // Field 15, wire type 2 (length-delimited), carrying filler to reach exactly 512 bytes.
  const std::size_t filler = 512 - body.size() - 3;
  body.push_back(static_cast<std::uint8_t>((15 << 3) | 2));
  // The length is a two-byte varint, low seven bits first, which together with the tag accounts
  // for the 3 subtracted above. For a 12-byte event the filler is 497, written as 0xF1 0x03: 113 +
  // 3 x 128. This form holds while filler is between 128 and 16383.
  body.push_back(static_cast<std::uint8_t>(0x80 | (filler & 0x7F)));
  body.push_back(static_cast<std::uint8_t>(filler >> 7));
  body.insert(body.end(), filler, 'x');
  ASSERT_EQ(body.size(), 512U);
  EXPECT_EQ(error_message_of([&] { validate_pipe_request(4, body); }), "");
  body.push_back('x');
  EXPECT_EQ(error_message_of([&] { validate_pipe_request(4, body); }), "Input limit");
}

// Lays out a reply of kind 3: width and height as little-endian 32-bit values, then the pixels,
// here all bytes of value 7. The pixel count is free so that it can disagree with the dimensions.
Bytes frame_body(std::uint32_t w, std::uint32_t h, std::size_t pixel_bytes) {
  Bytes b;
  for (std::uint32_t v : {w, h}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  b.resize(8 + pixel_bytes, 7);
  return b;
}

TEST(DesktopFrameBody, ChecksInOrder) {
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  };
  // The order is header length, zero dimension, size limit, then exact pixel length. The size must
  // not be computed with wrapping 64-bit arithmetic: 2^31 x 2^31 x 4 is 2^64, which would wrap to
  // 0 and slip under the limit. 16777215 x 4 is 67,108,860, one pixel above the 67,108,856
  // allowed, while 16777214 x 4 hits it exactly and so fails later, for its missing pixels.
  const std::vector<Case> cases = {
      {"7 bytes", Bytes(7, 0), "Truncated desktop frame"},
      {"width 0", frame_body(0, 5, 0), "Invalid display"},
      {"height 0", frame_body(5, 0, 0), "Invalid display"},
      {"2^31 x 2^31", frame_body(0x80000000U, 0x80000000U, 0), "Frame limit"},
      {"u32 max square", frame_body(0xFFFFFFFFU, 0xFFFFFFFFU, 0), "Frame limit"},
      {"one pixel over the limit", frame_body(16777215, 1, 0), "Frame limit"},
      {"short pixels", frame_body(2, 2, 15), "Invalid desktop frame"},
      {"long pixels", frame_body(2, 2, 17), "Invalid desktop frame"},
      {"exact limit, no pixels", frame_body(16777214, 1, 0), "Invalid desktop frame"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message_of([&] { decode_desktop_frame(c.body, 0); }), c.error) << c.name;
  }
}

TEST(DesktopFrameBody, BuildsTheFrame) {
  Bytes body = frame_body(1, 1, 0);
  body.insert(body.end(), {1, 2, 3, 4});
  const DesktopFrame f = decode_desktop_frame(body, 1234);
  EXPECT_EQ(f.width, 1U);
  EXPECT_EQ(f.height, 1U);
  // Rows carry no padding, so the stride is width x 4, and the pixel bytes arrive in the order
  // they were sent.
  EXPECT_EQ(f.stride, 4U);
  EXPECT_EQ(f.timestamp_ms, 1234U);
  EXPECT_EQ(f.data, (Bytes{1, 2, 3, 4}));

  // width x height x 4 of exactly 67,108,856 bytes is within the limit.
  const Bytes big = frame_body(16777214, 1, 67'108'856);
  const DesktopFrame g = decode_desktop_frame(big, 0);
  EXPECT_EQ(g.stride, 16777214U * 4);
  EXPECT_EQ(g.data.size(), 67'108'856U);
}

// Builds the 14-byte report: magic, stage, flags, then two little-endian 32-bit values. Both
// values are present whatever the flags say; bit 0 makes the first one count and bit 1 the second.
Bytes report(std::uint8_t stage, std::uint8_t flags, std::uint32_t win32, std::uint32_t child) {
  Bytes b{'Z', 'V', 'S', '1', stage, flags};
  for (std::uint32_t v : {win32, child}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

TEST(StatusReport, DecodesAndDisplays) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<StartupReport> report;
    std::string text;
  };
  // Values whose flag is clear must be dropped even when they are not zero, as 5 and 6 are in the
  // first case. The Windows error is read as signed, so 0xFFFFFFFB shows as -5, while the exit
  // code stays unsigned and is padded to eight hex digits. An unknown flag bit, a stage above 47,
  // a length other than 14 or a wrong magic gives no report instead of an error.
  const std::vector<Case> cases = {
      {"no fields", report(36, 0, 5, 6), StartupReport{StartupStage::AgentFrame, {}, {}},
       "Windows sign-in startup failed at capture_sign_in_frame"},
      {"win32 only, negative", report(10, 1, 0xFFFFFFFB, 9), StartupReport{StartupStage::CreateProcess, -5, {}},
       "Windows sign-in startup failed at create_agent_process (Windows error -5)"},
      {"exit only", report(47, 2, 1, 0xC0000005), StartupReport{StartupStage::AgentInputInvalid, {}, 0xC0000005},
       "Windows sign-in startup failed at sign_in_input_unsupported (agent exit 0xC0000005)"},
      {"both", report(0, 3, 2, 0x1A), StartupReport{StartupStage::Unknown, 2, 0x1A},
       "Windows sign-in startup failed at unknown (Windows error 2) (agent exit 0x0000001A)"},
      {"flags 4", report(1, 4, 0, 0), std::nullopt, ""},
      {"stage 48", report(48, 0, 0, 0), std::nullopt, ""},
      {"13 bytes", [] { Bytes b = report(1, 0, 0, 0); b.pop_back(); return b; }(), std::nullopt, ""},
      {"15 bytes", [] { Bytes b = report(1, 0, 0, 0); b.push_back(0); return b; }(), std::nullopt, ""},
      {"wrong magic", [] { Bytes b = report(1, 0, 0, 0); b[3] = '2'; return b; }(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = decode_status_report(c.body);
    EXPECT_EQ(got, c.report) << c.name;
    // The display text is compared only for decoded reports, and the exception must carry the same
    // text and the startup_report kind.
    if (got) {
      EXPECT_EQ(display_text(*got), c.text) << c.name;
      EXPECT_EQ(StartupReportError(*got).what(), c.text) << c.name;
      EXPECT_TRUE(StartupReportError(*got).is(HostServiceErrorKind::startup_report));
    }
  }
  EXPECT_EQ(debug_text(StartupReport{StartupStage::AgentFrame, 5, {}}),
            "StartupReport { stage: AgentFrame, win32: Some(5), child_exit: None }");
}

// The stage travels as a number, so an enumerator inserted in the middle would shift the meaning
// of those after it. The checks at 38 and 47 catch such a shift, and the name and text checks
// catch tables that have slipped against the enum.
TEST(StatusReport, StageTableEnds) {
  EXPECT_EQ(startup_stage_name(StartupStage::ServiceIdentity), "ServiceIdentity");
  EXPECT_EQ(startup_stage_text(StartupStage::InputDesktopDefault), "default_desktop_requires_locked_session");
  EXPECT_EQ(startup_stage_text(StartupStage::CaptureCopyPixels), "capture_bitblt");
  EXPECT_EQ(startup_stage_name(StartupStage::AgentInputInvalid), "AgentInputInvalid");
  EXPECT_EQ(static_cast<int>(StartupStage::AgentInput), 38);
  EXPECT_EQ(static_cast<int>(StartupStage::AgentInputInvalid), 47);
}

// Bytes after the first are ignored, so {2, 9} decodes like {2}. An empty body and the values 0
// and 5, just outside 1 to 4, are refused with the same text.
TEST(ConsoleMoveBody, FirstByteOnly) {
  EXPECT_EQ(decode_console_move(Bytes{2, 9}), ConsoleMoveOutcome::AlreadyOnConsole);
  EXPECT_EQ(decode_console_move(Bytes{1}), ConsoleMoveOutcome::Move);
  EXPECT_EQ(decode_console_move(Bytes{4}), ConsoleMoveOutcome::NoConsole);
  for (const Bytes& bad : {Bytes{}, Bytes{0}, Bytes{5}}) {
    EXPECT_EQ(error_message_of([&] { decode_console_move(bad); }), "Unexpected console transfer reply");
  }
}

// Frame I/O over a real socket pair.
class PipeIo : public ::testing::Test {
 protected:
  // Both sockets are bound to io, so io has to stay declared before them: members are built in
  // declaration order and destroyed in reverse.
  PipeIo() : client(io), server(io) { asio::local::connect_pair(client, server); }

  // Runs one coroutine to its end and returns its result; f.get() also rethrows what the coroutine
  // threw.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // A context that has run out of work stays stopped. Without restart a second call in the same
    // test would return from run() at once, and f.get() would then wait forever.
    io.restart();
    io.run();
    return f.get();
  }

  // Sends raw bytes from the server side.
  void serve(const Bytes& bytes) { asio::write(server, asio::buffer(bytes)); }

  // An empty result means the frame was read. Exceptions other than Error are not caught and fail
  // the test.
  std::string read_error(std::uint64_t limit) {
    try {
      run(read_pipe_frame(client, limit));
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  asio::io_context io;
  PipeSocket client;
  PipeSocket server;
};

// Takes four characters from magic, so a shorter string must not be passed. The length is written
// as given and need not match the body that follows, which lets a test announce bytes it never
// sends.
Bytes header(const char* magic, std::uint8_t kind, std::uint32_t length) {
  Bytes b(magic, magic + 4);
  b.push_back(kind);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return b;
}

// The announced length of 1000 is also over the limit of 128, so the expected text proves that the
// magic is judged first.
TEST_F(PipeIo, ReadsHeaderMagicBeforeLength) {
  serve(header("ZVW2", 1, 1000));
  EXPECT_EQ(read_error(128), "Unsupported local protocol");
}

// The strings each differ from ZVW1 in one position. With a length of 0 the failed read consumes
// the whole frame, so the next pass starts on a clean header.
TEST_F(PipeIo, EveryMagicByteMatters) {
  for (const char* magic : {"XVW1", "ZXW1", "ZVX1", "ZVWX"}) {
    serve(header(magic, 1, 0));
    EXPECT_EQ(read_error(128), "Unsupported local protocol") << magic;
  }
}

TEST_F(PipeIo, LengthLimitIsInclusive) {
  Bytes reply = header("ZVW1", 255, 128);
  reply.resize(reply.size() + 128, 0);
  serve(reply);
  const PipeFrame f = run(read_pipe_frame(client, 128));
  EXPECT_EQ(f.kind, 255);
  EXPECT_EQ(f.body.size(), 128U);

  // Only the header is sent: the length is refused before the body is awaited, otherwise this read
  // would never finish.
  serve(header("ZVW1", 255, 129));
  EXPECT_EQ(read_error(128), "Message limit");
}

// The header promises 10 bytes and one arrives before the close, so the end of the stream falls
// inside the body.
TEST_F(PipeIo, EndOfStreamInsideAFrameIsEarlyEof) {
  Bytes partial = header("ZVW1", 1, 10);
  partial.push_back(1);
  serve(partial);
  server.close();
  try {
    run(read_pipe_frame(client, 128));
    FAIL() << "read succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "early eof");
    EXPECT_TRUE(e.is(HostServiceErrorKind::unexpected_eof));
  }
}

TEST_F(PipeIo, OversizedRequestIsRefusedBeforeWriting) {
  const Bytes too_big(kMaxFrameBody + 1, 0);
  try {
    run(write_pipe_frame(client, 3, too_big));
    FAIL() << "write succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Message limit");
  }
  // Nothing may reach the peer, not even the header, because a header without its body would leave
  // the stream out of step.
  EXPECT_EQ(server.available(), 0U);
}

TEST_F(PipeIo, LargestFramesCrossBothWays) {
  // A request body of exactly the limit is written; a kind 3 reply may announce the same length.
  const Bytes body(kMaxFrameBody, 0xAB);
  // Writer and reader must run side by side on io, since a body of 64 MiB does not fit in the
  // socket's buffers. The body is passed as a span and has to outlive the write.
  auto written = asio::co_spawn(io, write_pipe_frame(client, 3, body), asio::use_future);
  auto read = asio::co_spawn(io, read_pipe_frame(server, reply_limit(3)), asio::use_future);
  io.run();
  written.get();
  const PipeFrame got = read.get();
  EXPECT_EQ(got.kind, 3);
  EXPECT_EQ(got.body.size(), kMaxFrameBody);

  serve(header("ZVW1", 3, static_cast<std::uint32_t>(kMaxFrameBody + 1)));
  EXPECT_EQ(read_error(reply_limit(3)), "Message limit");
}

// The reply waits in the socket before the round trip starts, which works because the request is
// written first and the reply read afterwards. The limit comes from request kind 1, not from the
// 255 in the reply.
TEST_F(PipeIo, RoundTripLimitFollowsTheRequestKind) {
  // A 129-byte reply to a status request fails even though it is a failure reply.
  Bytes reply = header("ZVW1", 255, 129);
  reply.resize(reply.size() + 129, 0);
  serve(reply);
  try {
    run(pipe_round_trip(client, 1, {}));
    FAIL() << "round trip succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Message limit");
  }
  // The request still went out in full: nine header bytes and no body.
  Bytes request(9);
  asio::read(server, asio::buffer(request));
  EXPECT_EQ(request, header("ZVW1", 1, 0));
}

}  // namespace
}  // namespace loomview::host_service
