/*
 * Serves the client side of a local stream socket: it connects to a path, asks the kernel who is
 * at the other end, and reads a small file together with its owner and write permissions.
 * Connecting and reading report failures in their result, while the peer query throws. This code
 * only gathers the identity and ownership facts; acting on them is left to the caller, who also
 * has to pass a connected handle to close_local_stream.
 */
#include "platform/host_service_socket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace loomview::platform {

LocalConnect connect_local_stream(const std::filesystem::path& path) {
  LocalConnect result;
  const std::string native = path.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, so with the 108 bytes Linux has here the longest path is
  // 107.
  if (native.size() >= sizeof(addr.sun_path)) {
    result.error = std::make_error_code(std::errc::filename_too_long);
    return result;
  }
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.error = std::error_code(errno, std::system_category());
    return result;
  }
  // Non-blocking, so that a full backlog shows as EAGAIN instead of a wait.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    result.status = err == EAGAIN ? LocalConnectStatus::busy : LocalConnectStatus::failed;
    result.error = std::error_code(err, std::system_category());
    return result;
  }
  // The caller gets a blocking socket; only O_NONBLOCK is removed and the other flags are kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    result.error = std::error_code(errno, std::system_category());
    ::close(fd);
    return result;
  }
  result.status = LocalConnectStatus::connected;
  result.handle = fd;
  return result;
}

void close_local_stream(int handle) {
  if (handle >= 0) ::close(handle);
}

// The kernel recorded these values when the connection was set up, so the process may have ended
// since and its pid may be in use again.
PeerIdentity local_stream_peer(int handle) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    throw std::system_error(errno, std::system_category(), "SO_PEERCRED");
  }
  return PeerIdentity{static_cast<std::int64_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

OwnedFile read_owned_file(const std::filesystem::path& path, std::size_t max_bytes) {
  OwnedFile result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Only a missing path counts as not found; a file that exists but may not be opened is
    // reported as found with an error.
    if (err != ENOENT && err != ENOTDIR) {
      result.found = true;
      result.error = std::error_code(err, std::system_category());
    }
    return result;
  }
  result.found = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = std::error_code(errno, std::system_category());
    ::close(fd);
    return result;
  }
  // Taken from the open descriptor, so owner and mode belong to the very file that is read below.
  result.owner_uid = static_cast<std::uint32_t>(st.st_uid);
  result.writable_by_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!S_ISREG(st.st_mode)) {
    result.error = std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return result;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    result.error = std::make_error_code(std::errc::file_too_large);
    ::close(fd);
    return result;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = std::error_code(errno, std::system_category());
      break;
    }
    if (n == 0) break;
    result.contents.append(buffer, static_cast<std::size_t>(n));
    // The file may grow after the size check, so the limit is applied again to what was really
    // read.
    if (result.contents.size() > max_bytes) {
      result.error = std::make_error_code(std::errc::file_too_large);
      break;
    }
  }
  ::close(fd);
  return result;
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace loomview::platform
