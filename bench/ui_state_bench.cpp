// 50 keep-alive clients poll /state as the page's bridge does (250 ms after each answer) against
// the UI server over a signed-in launcher handle with 1,000 saved devices, then against a bare
// Beast handler on two threads that answers with the same bytes. Prints one line with both figures
// and the targets. The handle's queue has no worker thread behind it: /state alone is measured.
//
// ui_state_bench [seconds]   (20 by default, per server)

#include "store/device_id.h"
#include "launcher/launcher_backend.h"
#include "web_ui/ui_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace loomview;
using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// Builds the state body once per timed round, then sends the same client load to two loopback
// servers in turn, each on its own io_context with two threads and its own Results. The bare
// server answers with the body left by the last timed round, so that body has to exist before it
// starts and outlive its coroutines. Latencies gather per client thread, merge into Results when a
// client finishes, and become percentiles only after both servers have stopped.
constexpr int kDevices = 1000;
constexpr int kClients = 50;

launcher::LauncherState signed_in_state() {
  launcher::LauncherState s;
  s.authenticated = true;
  s.status = "Ready";
  s.identity = "123-456-789";
  // Ids run from 200000000 to 200000999, so each stays nine digits long and no two devices share
  // one.
  for (int i = 0; i < kDevices; ++i) {
    store::SavedDevice d{.device_id = store::parse_device_id(std::to_string(200000000 + i))};
    d.display_name = "Workstation " + std::to_string(i);
    d.notes = "Second floor, desk " + std::to_string(i);
    d.latest_comment = "Updated the printer driver";
    d.last_session_duration_seconds = 600 + i;
    s.devices.push_back(std::move(d));
  }
  return s;
}

// Shared by the client threads of one run. refused is atomic because clients raise it while
// polling; ms takes the mutex but is touched only once per client, after its last poll, so the
// lock adds nothing to the timings.
struct Results {
  std::mutex mutex;
  std::vector<double> ms;
  std::atomic<int> refused{0};
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One answer on a keep-alive connection; false when it was not a 200.
bool read_answer(int fd, std::string& pending) {
  char buf[65536];
  while (true) {
    std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The search leaves out the first letter so that both "Content-Length" and "content-length"
      // match; the pattern is 15 characters long, hence at + 15 below. A match past the blank line
      // belongs to the body and does not count.
      std::size_t at = pending.find("ontent-Length: ");
      if (at == std::string::npos) at = pending.find("ontent-length: ");
      if (at == std::string::npos || at > end) return false;
      std::size_t length = std::stoul(pending.substr(at + 15));
      if (pending.size() >= end + 4 + length) {
        bool ok = pending.compare(0, 12, "HTTP/1.1 200") == 0;
        pending.erase(0, end + 4 + length);
        return ok;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

void poll_clients(std::uint16_t port, const std::string& request, std::chrono::seconds duration, Results& results) {
  std::vector<std::thread> clients;
  // One deadline for the whole group, set before the staggered starts. A poll begun before it
  // still runs to its end and is recorded.
  const auto until = SteadyClock::now() + duration;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Client 49 starts after 245 ms, so the first polls fill nearly the whole 250 ms pause
      // instead of arriving together.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));  // spread the polls
      int fd = connect_to(port);
      if (fd < 0) {
        ++results.refused;
        return;
      }
      std::string pending;
      std::vector<double> mine;
      while (SteadyClock::now() < until) {
        auto t0 = SteadyClock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !read_answer(fd, pending)) {
          ++results.refused;
          ::close(fd);
          fd = connect_to(port);
          if (fd < 0) return;
          // Bytes left from the closed connection would otherwise be read as the start of the next
          // answer.
          pending.clear();
          continue;
        }
        // The sample covers send to last body byte; the pause comes after it, and failed polls add
        // to refused, not to the samples.
        mine.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      ::close(fd);
      std::lock_guard lock(results.mutex);
      results.ms.insert(results.ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
}

// Takes v by value, so sorting leaves the caller's samples in order. The index is rounded down
// without interpolation: with 100 samples, 0.99 gives 98.01 and picks element 98. No samples give
// 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

asio::awaitable<void> bare_connection(asio::ip::tcp::socket socket, const std::string& body) {
  // Lives outside the loop because a read may take in bytes beyond the current request.
  boost::beast::flat_buffer buffer;
  try {
    while (true) {
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = body;
      // Sets Content-Length, without which read_answer would reject the response.
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::use_awaitable);
    }
  } catch (...) {
  }
}

asio::awaitable<void> bare_accept(asio::ip::tcp::acceptor& acceptor, const std::string& body) {
  while (true) {
    // Each connection gets its own strand, so its coroutine never runs on both io threads at once
    // while different connections still run in parallel.
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    asio::co_spawn(socket.get_executor(), bare_connection(std::move(socket), body), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 20);
  auto queue = launcher::make_action_queue();
  launcher::LauncherHandle launcher{queue.sender, std::make_shared<launcher::SharedState>()};
  launcher.shared->state = signed_in_state();

  // Snapshot, redaction and serialization, as the blocking task does them.
  std::string body;
  const int rounds = 50;
  auto t0 = SteadyClock::now();
  for (int i = 0; i < rounds; ++i) body = *web_ui::build_state_body(launcher::snapshot_launcher_state(launcher));
  const double build_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count() / rounds;

  Results ui;
  {
    asio::io_context io(2);
    // Keeps run() from returning on either thread should the context have nothing pending.
    auto work = asio::make_work_guard(io);
    auto native = make_channel<web_ui::NativeRequest>(web_ui::kNativeRequestCapacity);
    auto handle = web_ui::run_browser_ui_server(io.get_executor(), launcher, native.sender);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    // The token is whatever follows "/#" in the URL: an ending of "/#abc" yields "abc".
    const std::string token = handle.open_url.substr(handle.open_url.find("/#") + 2);
    const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(handle.port) +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    poll_clients(handle.port, request, duration, ui);
    web_ui::stop_ui_server(handle);
    work.reset();
    // Makes run() return even if operations are still pending, so the joins can finish.
    io.stop();
    for (auto& t : threads) t.join();
  }

  Results bare;
  {
    asio::io_context io(2);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    // Spawned before the threads start, so run() finds work at once; the endless accept loop then
    // keeps it busy without a work guard.
    asio::co_spawn(io, bare_accept(acceptor, body), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    poll_clients(port, request, duration, bare);
    io.stop();
    for (auto& t : threads) t.join();
  }

  const double p50 = percentile(ui.ms, 0.50);
  const double p99 = percentile(ui.ms, 0.99);
  const double bare_p50 = percentile(bare.ms, 0.50);
  const double bare_p99 = percentile(bare.ms, 0.99);
  std::printf(
      "ui_state devices=%d clients=%d body_bytes=%zu build_ms=%.3f p50_ms=%.3f p99_ms=%.3f bare_p50_ms=%.3f "
      "bare_p99_ms=%.3f refused=%d\n",
      kDevices, kClients, body.size(), build_ms, p50, p99, bare_p50, bare_p99, ui.refused.load() + bare.refused.load());
  // The limits are printed beside the figures and not enforced: the exit status is 0 either way.
  // With a bare median of 0.2 ms and a build time of 1.0 ms, the p50 limit is 2.4 ms.
  std::printf("targets: p99_ms %.3f < 5; p50_ms %.3f < 2 x (bare_p50_ms + build_ms) = %.3f; refused 0 (polls: %zu, bare %zu)\n",
              p99, p50, 2 * (bare_p50 + build_ms), ui.ms.size(), bare.ms.size());
  return 0;
}
