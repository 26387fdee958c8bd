#pragma once

// SIGINT and SIGTERM as something a loop can wait on. They must be blocked in every thread of the
// process first (block_stop_signals before any thread starts), so that they stay pending instead
// of ending the process.

#include <chrono>

namespace loomview::platform {

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later.
void block_stop_signals();

// Waits up to timeout for SIGINT or SIGTERM (blocked as above) and takes it; false when none came.
bool wait_for_stop_signal(std::chrono::milliseconds timeout);

// A descriptor that is readable while SIGINT or SIGTERM is pending (close-on-exec, non-blocking).
// Throws Error when the system refuses.
class StopSignalDescriptor {
 public:
  StopSignalDescriptor();
  ~StopSignalDescriptor();
  StopSignalDescriptor(const StopSignalDescriptor&) = delete;
  StopSignalDescriptor& operator=(const StopSignalDescriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace loomview::platform
