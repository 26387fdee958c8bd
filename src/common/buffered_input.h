#pragma once

// A reader with an 8,192-byte buffer over a file descriptor it does not own. A worker reads its
// request line through it and then hands the same reader to the thread that watches for the stop
// byte, so a byte that arrived behind the line is not lost in a buffer nobody looks at.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace loomview {

class BufferedInput {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit BufferedInput(int fd) : fd_(fd) {}
  BufferedInput(const BufferedInput&) = delete;
  BufferedInput& operator=(const BufferedInput&) = delete;

  // Bytes up to and including the first line feed, or to the end of input, but never more than
  // limit bytes (a longer line comes back cut at limit; the caller tells by its size). Throws Error
  // when reading fails.
  std::string read_line(std::size_t limit);

  // One byte, or nullopt at the end of input; a buffered byte counts. Throws Error on failure.
  std::optional<char> read_byte();

  // Reads and drops everything up to the end of input; returns how many bytes were dropped.
  // Throws Error on failure.
  std::size_t drain();

  std::size_t buffered() const noexcept { return end_ - pos_; }

 private:
  // False at the end of input.
  bool fill();

  int fd_;
  std::array<char, kBufferSize> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace loomview
