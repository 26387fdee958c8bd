/*
 * Turns SIGINT and SIGTERM into events that code waits for, by a timed wait or through a pollable
 * descriptor. The signals must be blocked first, and before other threads start, since each thread
 * inherits its creator's mask and an unblocked one would take the default action and end the
 * process.
 */
#include "platform/stop_signals.h"

#include "common/error.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace loomview::platform {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool wait_for_stop_signal(std::chrono::milliseconds timeout) {
  const sigset_t set = stop_set();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // 1500 ms becomes 1 s and 500,000,000 ns, because the nanosecond part must stay below one
  // second.
  const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const int sig = ::sigtimedwait(&set, nullptr, &wait);
  return sig == SIGINT || sig == SIGTERM;
}

StopSignalDescriptor::StopSignalDescriptor() {
  const sigset_t set = stop_set();
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) throw Error("Cannot wait for stop signals", Error(std::strerror(errno)));
}

StopSignalDescriptor::~StopSignalDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace loomview::platform
