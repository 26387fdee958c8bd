/*
 * Feeds the reader through a pipe from a single thread, so the data is written before it is read
 * and must fit in the pipe.
 */
#include "common/buffered_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace loomview {
namespace {

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_writer() {
    ::close(fds[1]);
    // Marks the end as closed, so the destructor does not close a descriptor number that may since
    // have been reused.
    fds[1] = -1;
  }
};

TEST(BufferedInput, LineThenTheBufferedByteStaysVisible) {
  Pipe p;
  p.write("{\"a\":1}\nx");
  BufferedInput in(p.fds[0]);
  EXPECT_EQ(in.read_line(100), "{\"a\":1}\n");
  EXPECT_EQ(in.buffered(), 1u);
  EXPECT_EQ(in.read_byte(), 'x');
  // While a write end is open, reading the empty pipe would block instead of reporting the end of
  // input.
  p.close_writer();
  EXPECT_EQ(in.read_byte(), std::nullopt);
}

TEST(BufferedInput, LineWithoutLineFeedEndsAtEndOfInput) {
  Pipe p;
  p.write("abc");
  p.close_writer();
  BufferedInput in(p.fds[0]);
  EXPECT_EQ(in.read_line(100), "abc");
  EXPECT_EQ(in.read_line(100), "");
}

TEST(BufferedInput, LongLineIsCutAtTheLimitAcrossBufferFills) {
  Pipe p;
  BufferedInput in(p.fds[0]);
  // Larger than one buffer, smaller than the pipe.
  const std::string line(20000, 'a');
  p.write(line + "\n");
  p.close_writer();
  // Takes 8192 bytes from the first fill and 3809 from the second, leaving 4383 buffered. The
  // drain then counts those plus the last 3617, which makes 8000.
  const std::string got = in.read_line(12001);
  EXPECT_EQ(got.size(), 12001u);
  EXPECT_EQ(in.drain(), line.size() + 1 - 12001);
}

}  // namespace
}  // namespace loomview
