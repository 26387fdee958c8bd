// Latency of the File Transfer window's "status" request over a real session: `loomview host
// --synthetic --tls` as the host child, `file_peer --file-manager` as the controller (its server on
// the session's run time, one request per connection as the window sends them). 2,000 requests
// idle, 2,000 while a 256 MiB download is being received, and 2,000 to a bare Beast server that
// answers a fixed 200 on a run time of the same shape (one thread), all from this process.
//
// Usage: file_manager_api_bench [size-mib]      (default 256; files go to the system temp folder)

#include "tests/support/child_process.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace loomview::testing;

// The same count for all three runs, so their percentiles rest on equally many samples.
constexpr int kRequests = 2000;
constexpr const char* kSecret = "file-manager-bench-secret";
const std::string kStatus = R"({"action":"status"})";

// Asking for a percentile sorts the samples in place, so their order in time is lost after the
// first call. With 2,000 samples, 0.5 reads index 1000 and 0.99 reads index 1980. The clamp keeps
// q = 1 on the last element, and an empty list gives 0.
struct Latencies {
  std::vector<double> us;
  double at(double q) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  }
};

// Sends the requests one after another, so a sample holds no waiting behind other requests of this
// loop. The request text is made by the caller beforehand and isn't part of the time.
Latencies measure(std::uint16_t port, const std::string& raw) {
  Latencies l;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = http_exchange(port, raw);
    const auto end = std::chrono::steady_clock::now();
    // Any other status ends the program, so that a quick error reply can't pass as a fast answer.
    if (reply.status != 200) {
      std::cerr << "request failed: " << reply.status << " " << reply.body << "\n";
      std::exit(1);
    }
    l.us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return l;
}

// Owns its socket, answers one request and ends, the least work an HTTP exchange over Beast needs.
// The request's content is read but not looked at, so the same bytes can be sent here as to the
// real server.
asio::awaitable<void> bare_connection(asio::ip::tcp::socket socket) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::use_awaitable);
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = R"({"ok":true})";
  res.keep_alive(false);
  // Has to follow the body, because it derives Content-Length from it.
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::use_awaitable);
  // The client may already have gone, and the reply is written by then, so an error here changes
  // nothing.
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Holds the acceptor by reference, so the acceptor must stay alive as long as this loop can run.
// Each connection gets a coroutine of its own, so the loop can accept the next one at once, and a
// failed connection doesn't end the server.
asio::awaitable<void> bare_server(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(),
                   [s = std::move(socket)]() mutable -> asio::awaitable<void> {
                     try {
                       co_await bare_connection(std::move(s));
                     } catch (const std::exception&) {
                     }
                   },
                   asio::detached);
  }
}

// Writes mib blocks of 1 MiB each. Random bytes hardly compress, so the download has to move about
// the full size.
void write_random(const fs::path& path, std::size_t mib) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < mib; ++i) {
    random.read(block.data(), static_cast<std::streamsize>(block.size()));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // Declared before the children, so it is destroyed after them and the folder outlasts the
  // processes that use it.
  TempDir work;
  // S is what the host shares, R is where the host receives, and D is where the controller puts
  // the download.
  for (const char* d : {"S", "R", "D"}) fs::create_directories(work / d);
  write_random(work / "S" / "big.bin", size_mib);
  // Child processes inherit the environment, so these are set before either one starts.
  setenv("LOOMVIEW_PASSWORD", kSecret, 1);
  setenv("LOOMVIEW_TEST_WINDOW_LOG", (work / "window.log").c_str(), 1);
  setenv("NO_COLOR", "1", 1);

  HostChild host(LOOMVIEW_BINARY, true, kSecret,
                 {"--share-dir", (work / "S").string(), "--receive-dir", (work / "R").string()});
  if (!host.ready()) {
    std::cerr << "host did not start: " << host.problem << "\n";
    return 1;
  }
  ChildProcess peer({FILE_PEER_BINARY, "--connect", host.address, "--trust-cert", host.cert, "--receive-dir",
                     (work / "D").string(), "--file-manager"},
                    true);
  if (peer.read_line() != "File Transfer window open") {
    std::cerr << "file_peer did not open the window\n";
    return 1;
  }
  std::string url;
  // Waits up to about 5 s for the window's address. The file is opened anew each time, since it
  // may not exist yet or may still be empty.
  for (int i = 0; i < 500 && url.empty(); ++i) {
    std::ifstream in(work / "window.log");
    std::getline(in, url);
    if (url.empty()) std::this_thread::sleep_for(10ms);
  }
  const auto hash = url.find("/#");
  if (hash == std::string::npos) {
    std::cerr << "no session URL\n";
    return 1;
  }
  // The port's digits start at character 17 and end before "/#": with the hash at 22, five digits
  // are read. The token is everything after those two characters.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17, hash - 17)));
  const std::string token = url.substr(hash + 2);
  const std::string status_request =
      http_request("POST", "/api", {"Content-Type: application/json", "Authorization: Bearer " + token}, kStatus);
  // Used for polling between the timed runs; its JSON parsing isn't part of any sample.
  auto status = [&] { return nlohmann::json::parse(post_file_manager(port, token, kStatus).body); };

  // Comes before the download is queued, so no transfer is running yet.
  Latencies idle = measure(port, status_request);

  const auto queued = nlohmann::json::parse(
      post_file_manager(port, token,
                        nlohmann::json{{"action", "download"}, {"name", "big.bin"}, {"directory", "Shared"},
                                       {"path", (work / "D").string()}}
                            .dump())
          .body);
  // Without an accepted download the busy run would only repeat the idle one, so the program stops
  // here.
  if (!queued.contains("revision")) {
    std::cerr << "download refused: " << queued.dump() << "\n";
    return 1;
  }
  // Busy means receiving: the host hashes the file before it offers it.
  for (int i = 0; i < 30000 && status().value("total", 0u) == 0; ++i) std::this_thread::sleep_for(1ms);
  Latencies busy = measure(port, status_request);
  // Asked right after the last busy request. If the download is still going, it spanned the whole
  // run; if not, some samples may be idle ones, and the targets line says so.
  const auto after = status();
  const bool still_busy = after.value("busy", false);
  // Lets the download finish, for 300 s of sleeping at most, so that its load doesn't slow the
  // bare server's run.
  for (int i = 0; i < 60000 && status().value("busy", false); ++i) std::this_thread::sleep_for(5ms);

  asio::io_context bare_context(1);
  // Port 0 lets the system choose a free port, which is read back on the next line.
  asio::ip::tcp::acceptor acceptor(bare_context, {asio::ip::make_address("127.0.0.1"), 0});
  const auto bare_port = acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(bare_context, bare_server(acceptor), asio::detached);
  std::thread bare_thread([&] { bare_context.run(); });
  Latencies bare = measure(bare_port, status_request);
  // The server loop always has an accept pending, so run() wouldn't return by itself and the join
  // would wait for ever. Joining also ends all use of the acceptor before it is destroyed.
  bare_context.stop();
  bare_thread.join();

  peer.close_stdin();
  peer.wait();

  // The targets are only printed for comparison; a missed one doesn't change the exit status.
  std::printf("targets: idle_p50 < 2x bare_p50; busy_p99 < 5x idle_p99%s\n",
              still_busy ? "" : " (the download ended before the busy requests did)");
  std::printf("file_manager_api requests=%d idle_p50_us=%.0f idle_p99_us=%.0f busy_p50_us=%.0f busy_p99_us=%.0f "
              "bare_p50_us=%.0f\n",
              kRequests, idle.at(0.5), idle.at(0.99), busy.at(0.5), busy.at(0.99), bare.at(0.5));
  return 0;
}
