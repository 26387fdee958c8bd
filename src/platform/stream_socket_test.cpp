/*
 * Exercises the socket helpers on real kernel sockets: a local stream pair for sending until the
 * buffer is full and after the reader closes, and a loopback TCP listener for the flags of new and
 * accepted descriptors.
 */
#include "platform/stream_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace loomview::platform {
namespace {

TEST(StreamSocket, SendTakesWhatFitsThenNothingAndReportsAGoneReaderWithoutSigpipe) {
  int pair[2];
  // The pair is made without SOCK_NONBLOCK, so not waiting has to come from the send call itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  OwnedFd ours(pair[0]);
  OwnedFd theirs(pair[1]);
  const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  std::size_t total = 0;
  std::optional<std::size_t> sent;
  // The peer reads nothing: the buffer fills and a send then takes nothing instead of waiting.
  while ((sent = send_without_waiting(ours.get(), chunk)) && *sent > 0) total += *sent;
  // The loop ends on 0 or on no value; with the peer still open, only 0 is right.
  ASSERT_TRUE(sent.has_value());
  EXPECT_GT(total, 0u);
  theirs.reset();
  // A signal would end the test program here.
  EXPECT_FALSE(send_without_waiting(ours.get(), chunk).has_value());
}

bool close_on_exec_and_non_blocking(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 && (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(StreamSocket, NewAndAcceptedSocketsAreCloseOnExecAndNonBlocking) {
  OwnedFd listener = open_tcp_v4_socket();
  ASSERT_TRUE(listener);
  EXPECT_TRUE(close_on_exec_and_non_blocking(listener.get()));
  // The port stays 0, so the system picks a free one; getsockname below reads it back for connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_FALSE(accept_connection(listener.get()));  // nobody waiting: empty at once
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // accept_connection does not wait, so poll first gives the connection up to 10 seconds to become
  // ready.
  pollfd ready{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  OwnedFd accepted = accept_connection(listener.get());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(close_on_exec_and_non_blocking(accepted.get()));
}

}  // namespace
}  // namespace loomview::platform
