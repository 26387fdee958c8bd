#pragma once

// TCP sockets made and used where Asio's own calls do not do what is needed: created close-on-exec
// from the start, so that a child started by another thread meanwhile never holds a port or a
// connection open, and sends that never wait and never raise SIGPIPE.

#include "platform/child_process.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace loomview::platform {

// A new IPv4 stream socket, close-on-exec and non-blocking, for an acceptor or socket to take over.
// Throws Error with the system's text.
OwnedFd open_tcp_v4_socket();

// The next waiting connection of a listening socket, close-on-exec and non-blocking; an empty
// handle when none can be taken now (none waiting, the client gone, no descriptor free).
OwnedFd accept_connection(int listening);

// Sends what the connected socket takes at once: the number of bytes taken (0 when it would have
// to wait, or was interrupted); none when the connection failed.
std::optional<std::size_t> send_without_waiting(int fd, std::span<const std::uint8_t> bytes);

}  // namespace loomview::platform
