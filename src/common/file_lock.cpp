/*
 * Opens a fresh descriptor for each call, applies flock to it and gives it to a FileLock, whose
 * lifetime then bounds the lock. Until that handover no object owns the descriptor, so each
 * failing path closes it before returning or throwing. An fd_ of -1 marks an object that holds
 * nothing.
 */
#include "common/file_lock.h"

#include "common/atomic_file.h"
#include "common/error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace loomview {
namespace {

// Close-on-exec, so that a child (a worker, a helper program) never inherits a lock and keeps it
// alive after its parent has gone.
int open_fd(const std::filesystem::path& lock_file, int flags) {
  int fd;
  do {
    // The mode applies only when O_CREAT makes a new file; an existing one keeps its permissions.
    fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC | flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_lock_file(const std::filesystem::path& lock_file) {
  int fd = open_fd(lock_file, O_CREAT);
  if (fd < 0) throw system_file_error(errno);
  return fd;
}

// Returns 0 on success, else the errno of the failed flock.
int lock_fd(int fd, LockMode mode, bool wait) {
  // With LOCK_NB a conflicting lock fails at once with EWOULDBLOCK, which callers treat as an
  // answer, not an error.
  int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    // A signal interrupts the wait without deciding it, so flock is tried again.
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& lock_file, LockMode mode) {
  int fd = open_lock_file(lock_file);
  // The error is kept in err because close() may overwrite errno.
  if (int err = lock_fd(fd, mode, true); err != 0) {
    ::close(fd);
    throw system_file_error(err);
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_file, LockMode mode) {
  int fd = open_lock_file(lock_file);
  if (int err = lock_fd(fd, mode, false); err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw system_file_error(err);
  }
  return FileLock(fd);
}

FileLock FileLock::create_new(const std::filesystem::path& lock_file) {
  // O_EXCL lets only one of several racing creators succeed. Another process may still open and
  // lock the new file before the flock below, which is why that call waits.
  int fd = open_fd(lock_file, O_CREAT | O_EXCL | O_NOFOLLOW);
  if (fd < 0) throw system_file_error(errno);
  if (int err = lock_fd(fd, LockMode::exclusive, true); err != 0) {
    ::close(fd);
    throw system_file_error(err);
  }
  return FileLock(fd);
}

FileLock::Probe FileLock::probe_existing(const std::filesystem::path& lock_file) {
  int fd = open_fd(lock_file, 0);
  if (fd < 0) {
    if (errno == ENOENT) return Probe::missing;
    throw system_file_error(errno);
  }
  // The result is a snapshot: the lock may change hands as soon as the descriptor is closed.
  const int err = lock_fd(fd, LockMode::exclusive, false);
  ::close(fd);
  if (err == EWOULDBLOCK) return Probe::held_elsewhere;
  if (err != 0) throw system_file_error(err);
  return Probe::free;
}

// Clearing the source keeps its destructor from closing the descriptor that now belongs here.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check a self-move would release its own lock.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the last descriptor of the description drops the flock
    fd_ = -1;
  }
}

}  // namespace loomview
