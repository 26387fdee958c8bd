#pragma once

// Tests: a pipe whose write end plays a worker's input; closed() tells whether the launcher let it go.

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
};

}  // namespace loomview::launcher
