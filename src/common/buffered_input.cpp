/*
 * Serves lines and single bytes out of one read-ahead block, whose unread part lies between pos_
 * and end_. That range must be empty before fill is called, because fill overwrites the block from
 * its start.
 */
#include "common/buffered_input.h"

#include "common/error.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace loomview {

// At the end of input both positions stay as they were, so the buffer still counts as empty and a
// later call reads again.
bool BufferedInput::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    throw Error(std::string("Cannot read input: ") + std::strerror(errno));
  }
}

std::string BufferedInput::read_line(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (pos_ == end_ && !fill()) break;
    // Capping the search at the remaining limit leaves the bytes beyond it buffered for the next
    // call.
    const std::size_t want = std::min(end_ - pos_, limit - line.size());
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', want);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : want;
    line.append(start, take);
    pos_ += take;
    if (lf) break;
  }
  return line;
}

std::optional<char> BufferedInput::read_byte() {
  if (pos_ == end_ && !fill()) return std::nullopt;
  return buf_[pos_++];
}

std::size_t BufferedInput::drain() {
  std::size_t dropped = end_ - pos_;
  pos_ = end_;
  while (fill()) {
    dropped += end_;
    pos_ = end_;
  }
  return dropped;
}

}  // namespace loomview
