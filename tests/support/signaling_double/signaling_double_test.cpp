#include "tests/support/signaling_double/signaling_double.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace loomview::testing {
namespace {

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The double runs in this process, so its end of a connection is one of our own descriptors: the
// socket whose local address is the client's peer and whose peer is the client.
std::optional<int> server_end_of(int client) {
  sockaddr_in mine{};
  sockaddr_in theirs{};
  socklen_t len = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return std::nullopt;
  len = sizeof theirs;
  if (getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd == client) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t l = sizeof local;
    socklen_t p = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 || l != sizeof local) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &p) != 0 || p != sizeof peer) continue;
    if (same_endpoint(local, theirs) && same_endpoint(peer, mine)) return fd;
  }
  return std::nullopt;
}

// A relay that holds small writes back (Nagle) waits for the client's delayed ACK before it passes
// on the next small message: a file transfer, one acknowledgement per chunk, then crawls.
TEST(SignalingDoubleSockets, AcceptedConnectionsSendSmallWritesAtOnce) {
  SignalingDouble double_server;
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(double_server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);

  // The double accepts on its own thread; its end shows up once it has.
  std::optional<int> server;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(server = server_end_of(client)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(server.has_value()) << "the double never accepted";
  int no_delay = 0;
  socklen_t len = sizeof no_delay;
  ASSERT_EQ(getsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
  EXPECT_NE(no_delay, 0);
  close(client);
}

}  // namespace
}  // namespace loomview::testing
