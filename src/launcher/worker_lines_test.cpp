/*
 * Checks the request readers, the line builders and the stop thread without starting a worker
 * process. Request bytes come from an in-memory file, or from a pipe where the timing of a later
 * byte or of the close matters. Bad requests are judged by the text of the whole error chain,
 * which must name the problem and must not quote the secret placed in the input.
 */
#include "launcher/worker_lines.h"

#include "tests/support/error_of.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

namespace loomview::launcher {
namespace {

using testing::error_chain_of;

// The bytes as a worker's standard input: an in-memory file read through the worker's reader.
class Input {
 public:
  explicit Input(const std::string& bytes) : fd_(::memfd_create("request", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The write moved the file offset to the end; without the rewind the reader would see an empty
    // input.
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  }
  ~Input() { ::close(fd_); }
  BufferedInput& reader() { return reader_; }

 private:
  int fd_;
  // Initialised from fd_, so it has to stay declared after it.
  BufferedInput reader_{fd_};
};

// Only the required members, so whatever else a test reads from the result is a default.
constexpr std::string_view kMinimalSession = R"({"root":"/d","id":"123456789","endpoint":"e","password":"k"})";
constexpr std::string_view kMinimalHost = R"({"bind":"0.0.0.0:9000","password":"k"})";

// A valid session line of exactly size bytes, its line feed included, padded inside account_name.
std::string session_line_of_size(std::size_t size) {
  // Head and tail take 76 and 3 bytes, so a size of 65536 leaves 65457 for the padding. A size
  // under 79 would wrap the unsigned subtraction.
  const std::string head = R"({"root":"/d","id":"123456789","endpoint":"e","password":"k","account_name":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(WorkerLines, MalformedLinesAreRefusedNamingWhereNeverWhat) {
  const std::string secret = "Z9secretZ9";
  struct Case {
    bool host;
    std::string line;
    // A fragment looked for anywhere in the error chain, not the whole message.
    std::string error;
  };
  // A record may also arrive as an array, with its elements in key order. Both short arrays hold
  // three elements, and the 4 in their errors is the zero-based place of the first required key,
  // root or bind; the keys before it have defaults. The twelve-element array is one longer than
  // the 11 worker keys, hence "trailing".
  const Case cases[] = {
      {false, R"({"root":"/d","id":"1","endpoint":"e"})" "\n", "missing field `password`"},
      {false, R"({"root":"/d","id":"1","endpoint":"e","password":"k","id":"2"})" "\n", "duplicate field `id`"},
      {false, R"({"root":"/d","id":"1","endpoint":"e","password":")" + secret + R"(","secure":")" + secret + "\"}\n",
       "invalid type"},
      {false, "[null,null,\"" + secret + "\"]\n", "invalid length 4, expected struct WorkerRequest with 11 elements"},
      {false, R"([null,null,"",false,"/d","1","e",")" + secret + R"(","","","",7])" "\n", "trailing"},
      {false, std::string(kMinimalSession) + " " + secret + "\n", "byte"},
      {false, R"({"root":"/d","id":"1","endpoint":"e","password":")" + secret + "\x01\"}\n", "byte"},
      {false, R"({"root":"/d","id":"1","endpoint":"e","password":")" + secret + "\xff\"}\n",
       std::string(kInputNotUtf8)},
      {false, "\"" + secret + "\"\n", "expected struct WorkerRequest"},
      {false, "", "byte"},
      {true, R"({"password":")" + secret + R"("})" "\n", "missing field `bind`"},
      {true, R"({"bind":"b","password":")" + secret + R"(","policy":")" + secret + "\"}\n", "expected struct HostPolicy"},
      {true, R"({"bind":"b","password":"k","direct_proof":7})" "\n", "invalid type"},
      {true, R"({"bind":"b","password":"k","bind":"c"})" "\n", "duplicate field `bind`"},
      {true, R"([")" + secret + R"(",null,{}])" "\n", "invalid length 4, expected struct HostRequest with 8 elements"},
  };
  for (const auto& c : cases) {
    Input in(c.line);
    const std::string chain = c.host ? error_chain_of([&] { read_host_request(in.reader()); })
                                     : error_chain_of([&] { read_worker_request(in.reader()); });
    EXPECT_NE(chain.find(c.error), std::string::npos) << c.line << " -> " << chain;
    EXPECT_EQ(chain.find(secret), std::string::npos) << chain;
    // The secret starts and ends with "Z9", so this also catches a message that quotes only its
    // beginning or its end.
    EXPECT_EQ(chain.find("Z9"), std::string::npos) << chain;
  }
}

TEST(WorkerLines, SizeLimitCountsTheLineFeed) {
  {
    Input in(session_line_of_size(kRequestLineLimit));
    const WorkerRequest r = read_worker_request(in.reader());
    EXPECT_EQ(r.account_name, std::string(r.account_name.size(), 'a'));
    // The padding is 65457 bytes, above the bound of 65436, which shows that the line was not cut
    // short.
    EXPECT_GT(r.account_name.size(), kRequestLineLimit - 100);
  }
  {
    Input in(session_line_of_size(kRequestLineLimit + 1));
    EXPECT_EQ(error_chain_of([&] { read_worker_request(in.reader()); }), kSessionConfigTooLarge);
  }
  {
    // Too large wins over a character cut at the limit.
    Input in(std::string(kRequestLineLimit, 'x') + "\xc3\xa9\n");
    // The reader stops after 65537 bytes: all the x's and the first of the two bytes of the last
    // character. That is invalid UTF-8 as well, so the result depends on the size check coming
    // first.
    EXPECT_EQ(error_chain_of([&] { read_host_request(in.reader()); }), kHostConfigTooLarge);
  }
}

TEST(WorkerLines, EndOfInputEndsTheLineAndDefaultsApply) {
  Input in{std::string(kMinimalSession)};
  const WorkerRequest r = read_worker_request(in.reader());
  EXPECT_EQ(r.password, "k");
  EXPECT_EQ(r.session_id, "");
  EXPECT_EQ(r.account_email, "");
  EXPECT_EQ(r.certificate, "");
  EXPECT_FALSE(r.secure);
  EXPECT_EQ(r.relay, std::nullopt);

  // Blanks before the object, and a blank and carriage return after it, are JSON whitespace and do
  // not make the request fail.
  Input host(std::string("  ") + std::string(kMinimalHost) + " \r\n");
  const HostRequest h = read_host_request(host.reader());
  EXPECT_EQ(h.bind, "0.0.0.0:9000");
  EXPECT_EQ(h.direct_proof, std::nullopt);
  EXPECT_FALSE(h.attended_once);
}

TEST(WorkerLines, HostRequestLineReadsBack) {
  HostRequest r;
  r.direct_proof = std::string(64, 'a');
  r.policy.view_only = true;
  r.tls_directory = "/data/config/tls";
  r.bind = "0.0.0.0:5900";
  r.password = std::string(64, 'b');
  r.attended_once = true;
  const std::string line = host_request_line(r);
  ASSERT_EQ(line.back(), '\n');
  // The first line feed is also the last byte. One inside the object would end the request early
  // for the reader.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  Input in(line);
  // Members left unset, such as relay and recording, take part too: they must come back as none.
  EXPECT_EQ(read_host_request(in.reader()), r);
}

// The stop thread fires on one more byte, on a byte already read into the buffer behind the line,
// and on the end of input.
TEST(WorkerLines, StopThreadFiresOnAByteOrTheEnd) {
  enum class Then { buffered_byte, later_byte, close };
  for (const Then then : {Then::buffered_byte, Then::later_byte, Then::close}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string first = std::string(kMinimalHost) + "\n";
    if (then == Then::buffered_byte) first += 'x';
    // Line and extra byte go out in one write, so the reader can pick up both while it looks for
    // the line feed.
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    auto input = std::make_shared<BufferedInput>(fds[0]);
    EXPECT_EQ(read_host_request(*input).password, "k");
    OneShot stop;
    start_stop_thread(input, stop);
    if (then == Then::later_byte) ASSERT_EQ(::write(fds[1], "y", 1), 1);
    if (then == Then::close) ::close(fds[1]);
    // Blocks until the detached thread fires. There is no thread to join, and stop is shared with
    // the thread's copy of it.
    stop.wait();
    EXPECT_TRUE(stop.fired());
    if (then != Then::close) ::close(fds[1]);
    // fds[0] stays open: the detached thread may still hold the reader.
  }
}

TEST(WorkerLines, HostLines) {
  EXPECT_EQ(hosting_on_line("127.0.0.1:5900"), "Hosting on 127.0.0.1:5900\n");
  EXPECT_EQ(host_ready_line(HostReady{"127.0.0.1:1", std::nullopt}),
            "Host ready {\"endpoint\":\"127.0.0.1:1\",\"direct\":null}\n");
  // The cause holds a line feed, which must come out as a space, while ": " joins the two
  // messages.
  const Error e("Cannot listen", Error("address in use\nsecond line"));
  EXPECT_EQ(cannot_start_host_line(e), "Cannot start host: Cannot listen: address in use second line\n");

  std::ostringstream out;
  write_line(out, "a\n");
  EXPECT_EQ(out.str(), "a\n");
  // Puts the stream in a failed state by hand, so the next write_line has to report it.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(error_chain_of([&] { write_line(out, "b\n"); }), "Cannot write to standard output");
}

}  // namespace
}  // namespace loomview::launcher
