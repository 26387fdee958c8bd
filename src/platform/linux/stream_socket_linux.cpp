/*
 * Opens, accepts and writes to sockets without blocking, so that waiting is left to the caller's
 * own polling.
 */
#include "platform/stream_socket.h"

#include "common/error.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace loomview::platform {

OwnedFd open_tcp_v4_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error(std::string(std::strerror(errno)));
  return OwnedFd(fd);
}

OwnedFd accept_connection(int listening) {
  return OwnedFd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

std::optional<std::size_t> send_without_waiting(int fd, std::span<const std::uint8_t> bytes) {
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
  const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  // Nothing was sent but the connection still stands: 0 means try again, nullopt means it failed.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return std::nullopt;
}

}  // namespace loomview::platform
