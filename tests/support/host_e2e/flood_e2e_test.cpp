// Floods of idle connections that go on for tens of seconds: against `loomview host` (six
// addresses of six sockets, each connecting again as soon as it is closed) while the rightful
// controller signs in from an address of its own, and against the file-manager server while its
// window asks for the status.

#include "common/channel.h"
#include "files/file_manager_server.h"
#include "files/file_transfer_worker.h"
#include "tests/support/host_e2e/flood_scenario.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr const char* kSecret = "flood-secret";

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

void idle_flood_against_host(bool tls) {
  loomview::testing::HostChild host(LOOMVIEW_BINARY, tls, kSecret);
  ASSERT_TRUE(host.ready()) << host.problem;
  const std::size_t lines_before = lines_of(host.child->out()) + lines_of(host.child->err());

  loomview::testing::IdleFloodPlan plan;
  plan.port = host.port;
  plan.password = kSecret;
  if (tls) {
    std::ifstream in(host.cert, std::ios::binary);
    plan.cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto r = loomview::testing::run_idle_flood(plan);

  std::string failures;
  for (const auto& f : r.failed) failures += f + "\n";
  EXPECT_EQ(r.tries, plan.tries);
  EXPECT_EQ(r.admitted, plan.tries) << failures;
  // The flood did fill the places and kept coming back.
  EXPECT_GT(r.connects, plan.addresses * plan.sockets_per_address);
  EXPECT_TRUE(host.child->running());
  const std::string out = host.child->out(), err = host.child->err();
  const std::size_t added = lines_of(out) + lines_of(err) - lines_before;
  EXPECT_LE(added, 1000u) << out.substr(out.size() - std::min<std::size_t>(out.size(), 4000));
  EXPECT_NE(out.find("not logged"), std::string::npos);  // the held-back lines are counted
  // The rightful controller's own lines are all there, although its address connects again and again.
  auto count_of = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count_of("Incoming connection from " + plan.legit_address + ":"), static_cast<std::size_t>(plan.tries));
  EXPECT_EQ(count_of("Client " + plan.legit_address + " authenticated successfully"),
            static_cast<std::size_t>(plan.tries));
  std::printf("idle flood (%s): connects=%ld closed=%ld admitted=%d/%d slowest_try=%.2f s log_lines_added=%zu\n",
              tls ? "tls" : "plain", r.connects, r.closed, r.admitted, r.tries, r.slowest_try_seconds, added);
}

TEST(IdleFloodE2e, RightfulControllerGetsInEveryTimePlain) { idle_flood_against_host(false); }

TEST(IdleFloodE2e, RightfulControllerGetsInEveryTimeTls) { idle_flood_against_host(true); }

// Sockets that connect and say nothing, each connecting again once closed, until `end`.
struct SilentFlood {
  asio::io_context io;
  std::atomic<long> connects{0};
  std::vector<std::thread> threads;

  SilentFlood(std::uint16_t port, int sockets, std::chrono::steady_clock::time_point end) {
    for (int i = 0; i < sockets; ++i) {
      asio::co_spawn(io, silent(port, end), asio::detached);
    }
    threads.emplace_back([this] { io.run(); });
  }
  ~SilentFlood() {
    for (auto& t : threads) t.join();
  }

  asio::awaitable<void> silent(std::uint16_t port, std::chrono::steady_clock::time_point end) {
    std::array<char, 256> sink;
    asio::steady_timer timer(io);
    while (std::chrono::steady_clock::now() < end) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io);
      boost::system::error_code ec;
      co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), port},
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      ++connects;
      // Closed by the server, or by the timer at the end of the flood.
      timer.expires_at(end);
      timer.async_wait([socket](boost::system::error_code e) {
        boost::system::error_code ignored;
        if (!e) socket->close(ignored);
      });
      for (;;) {
        co_await socket->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      timer.cancel();
    }
  }
};

// Two hundred silent sockets for 20 s against the 64 places of the file manager: every status
// request of its window, one per connection as the window sends them, is answered within 1 s.
TEST(FileManagerFloodE2e, StatusRequestsAreAnsweredWhileSilentSocketsFloodIt) {
  loomview::testing::TempDir dir;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto out = loomview::make_channel<loomview::proto::SessionMessage>(128);
  loomview::files::FileTransferOptions o;
  o.receive_dir = dir / "received";
  auto parts = loomview::files::make_file_session(out.sender, o, false);
  auto server = loomview::files::start_file_manager_server(io.get_executor(), dir.path(), parts.session);
  const std::string url = server->session_url();
  const std::string token = url.substr(url.find("/#") + 2);
  const std::string body = R"({"action":"status"})";
  const std::string request = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Authorization: Bearer " + token + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  const auto end = std::chrono::steady_clock::now() + 20s;
  int asked = 0, answered = 0;
  std::vector<std::string> failures;
  long flood_connects = 0;
  {
    SilentFlood flood(server->port(), 200, end);
    std::this_thread::sleep_for(1s);  // the flood has taken every place by now
    while (std::chrono::steady_clock::now() + 1500ms < end) {
      const auto began = std::chrono::steady_clock::now();
      ++asked;
      const int fd = loomview::testing::connect_loopback(server->port());
      std::string raw;
      if (fd >= 0) {
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        raw = loomview::testing::read_to_end(fd);
        ::close(fd);
      }
      const auto took = std::chrono::steady_clock::now() - began;
      const auto reply = loomview::testing::parse_http_reply(raw);
      if (reply.status == 200 && reply.body.find("\"revision\"") != std::string::npos && took <= 1s) {
        ++answered;
      } else {
        failures.push_back("status " + std::to_string(reply.status) + " after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                           " ms");
      }
      std::this_thread::sleep_for(250ms);
    }
    flood_connects = flood.connects;
  }
  server.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();

  // Each request takes at most 1 s and a pause of 250 ms: a run that answers them all asks at least
  // this many, however slow the build or busy the machine.
  EXPECT_GE(asked, 10);
  EXPECT_EQ(answered, asked) << (failures.empty() ? "" : failures.front());
  EXPECT_GT(flood_connects, 200);  // places were taken over and the flood came back
  std::printf("file manager flood: flood_connects=%ld asked=%d answered=%d\n", flood_connects, asked, answered);
}

}  // namespace
