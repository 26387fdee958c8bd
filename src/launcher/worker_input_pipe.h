#pragma once

// Tests: a pipe whose write end plays a worker's input; closed() tells whether the launcher let it go.

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace loomview::launcher {

struct WorkerInputPipe {
  int fds[2];
  WorkerInputPipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~WorkerInputPipe() { ::close(fds[0]); }
  platform::OwnedFd take() { return platform::OwnedFd(fds[1]); }
  bool closed() {
    char c;
    return ::read(fds[0], &c, 1) == 0;
  }
  // The next byte the launcher wrote, if one is there.
  std::optional<char> next_byte() {
    char c;
    if (::read(fds[0], &c, 1) == 1) return c;
    return std::nullopt;
  }
  // Fills the pipe, so that nothing more can be written without waiting.
  void fill() {
    const std::string chunk(4096, 'f');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds[1], chunk.data(), 1) > 0) {
    }
  }
  void drain() {
    char buf[4096];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
};

}  // namespace loomview::launcher
