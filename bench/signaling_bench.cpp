// signaling_bench [--clients N] [--calls M]
//
// The status poll of one accepted session as the launcher makes it (poll_connection_status: a new
// thread, a new HTTP client and, for HTTPS, a full handshake per call, then the record read),
// beside bare libcurl GETs of the same URL with the same headers and a fresh easy handle each.
// N threads make M calls each, against the in-process double on loopback, over HTTP and HTTPS;
// the roots are Debian's bundle plus the test authority, as a real call loads them.
// Target: p50 and p99 within 1.3x of bare.

#include "platform/public_roots.h"
#include "signaling/client.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/exchange.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace loomview;
using Clock = std::chrono::steady_clock;

constexpr double kLimit = 1.3;
constexpr const char* kDebianRoots = "/etc/ssl/certs/ca-certificates.crt";

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0;
};

Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double p) {
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ms.size()))) - 1;
    return ms[std::min(i, ms.size() - 1)];
  };
  return {at(0.50), at(0.90), at(0.99)};
}

// Runs call() M times on each of N threads; every call's time in milliseconds.
template <typename Call>
std::vector<double> measure(int clients, int calls, Call call) {
  std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      auto& out = per_thread[static_cast<std::size_t>(t)];
      for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        call();
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  return all;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One GET as bare as libcurl makes it, with the headers the exchange sends.
void bare_get(const std::string& url, const std::string& token, const std::string& roots) {
  CURL* c = curl_easy_init();
  if (c == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_slist* headers = nullptr;
  for (const std::string& line : {"x-device-token: " + token, std::string("x-zelvan-client-version: 0.2.1"),
                                 std::string("x-zelvan-platform: windows"), std::string("content-type: application/json"),
                                 std::string("accept: */*"), std::string("expect:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CAINFO, roots.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  if (code != CURLE_OK || status != 200) throw std::runtime_error("bare GET failed");
}

void run_scheme(bool tls, int clients, int calls, const fs::path& root, const testing::TestCa& ca) {
  testing::DoubleOptions options;
  if (tls) options.tls = testing::DoubleTls{ca.server_cert, ca.server_key};
  testing::SignalingDouble server(options);
  const fs::path dir = root / (tls ? "tls" : "plain");
  auto join = [&](const char* name) {
    signaling::SignalingClient c = signaling::open_signaling_client(dir / name);
    signaling::set_signaling_address(c, server.origin());
    signaling::register_device(c, 0);
    return c;
  };
  const signaling::SignalingClient a = join("a");
  const signaling::SignalingClient b = join("b");
  const std::string sid = signaling::request_connection(a, b.id->text()).session_id;
  signaling::send_connection_decision_with_certificate(b, sid, 5000, std::string(64, '7'), "", std::nullopt);

  const std::string url =
      server.origin() + "/api/connections/status?token=" + a.token + "&session_id=" + sid;
  const std::string roots = platform::public_roots_file();
  if (signaling::poll_connection_status(a, sid).state != signaling::kStateAccepted) {
    throw std::runtime_error("the session is not accepted");
  }
  bare_get(url, a.token, roots);

  const Figures client = percentiles(measure(clients, calls, [&] { signaling::poll_connection_status(a, sid); }));
  const Figures bare = percentiles(measure(clients, calls, [&] { bare_get(url, a.token, roots); }));
  std::printf("signaling_status tls=%d clients=%d calls=%d p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f bare_p50_ms=%.2f "
              "bare_p90_ms=%.2f bare_p99_ms=%.2f limit=%.1fx p50_ratio=%.2f p99_ratio=%.2f\n",
              tls ? 1 : 0, clients, calls, client.p50, client.p90, client.p99, bare.p50, bare.p90, bare.p99, kLimit,
              client.p50 / bare.p50, client.p99 / bare.p99);
  std::fflush(stdout);
}

int bounded(const char* text, int max) {
  const long v = std::strtol(text, nullptr, 10);
  if (v < 1 || v > max) throw std::invalid_argument(std::string("expected 1 to ") + std::to_string(max));
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16;
  int calls = 100;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--clients" && i + 1 < argc) {
        clients = bounded(argv[++i], 256);
      } else if (arg == "--calls" && i + 1 < argc) {
        calls = bounded(argv[++i], 10000);
      } else {
        throw std::invalid_argument("unexpected argument " + arg);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signaling_bench: %s\nusage: signaling_bench [--clients N] [--calls M]\n", e.what());
    return 2;
  }

  char pattern[] = "/tmp/signaling_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  int status = 0;
  try {
    const testing::TestCa ca = testing::make_test_ca(root / "ca");
    // What a real call loads: the system's public roots, plus the authority of the double.
    const fs::path bundle = root / "roots.pem";
    {
      std::ofstream out(bundle, std::ios::binary);
      std::ifstream debian(kDebianRoots, std::ios::binary);
      if (debian) out << debian.rdbuf();
      std::ifstream test_root(ca.ca, std::ios::binary);
      out << "\n" << test_root.rdbuf();
    }
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    ::unsetenv("LOOMVIEW_SIGNALING_URL");
    signaling::init_http_client();
    run_scheme(false, clients, calls, root, ca);
    run_scheme(true, clients, calls, root, ca);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signaling_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
