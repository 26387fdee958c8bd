// `loomview host --synthetic` as a child under a wrong-password flood from one loopback address
// (eight guesses at a time), while another address holds idle connections and a rightful
// controller signs in from a third. Prints how many guesses reached the password hash beside the
// three per 30 s the lockout allows, and the host's CPU time over the run beside the cost of that
// many Argon2id verifications measured here, in the same run (the host also spends CPU on the
// connections themselves, the sign-in's own hash and, with --tls, every handshake).
//
// Usage: auth_flood [--plain | --tls] [--guesses N] [--binary path/to/loomview]   (default: both)

#include "host/password_hash.h"
#include "tests/support/host_e2e/flood_scenario.h"
#include "tests/support/host_e2e/host_child.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU cost of one verification of a wrong password, the host's work per guess; median of five.
double verify_ms() {
  const loomview::host::PasswordHasher hasher;
  const std::string phc = loomview::host::hash_password(hasher, "bench-secret");
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const double start = thread_cpu_ms();
    if (loomview::host::verify_password(hasher, "wrong-guess", phc)) std::abort();
    ms.push_back(thread_cpu_ms() - start);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// One run against a fresh host; false when the run went wrong or the limits were not held.
bool run_mode(const std::string& binary, bool tls, int guesses, double per_hash) {
  const std::string password = "bench-secret";
  loomview::testing::HostChild host(binary, tls, password);
  if (!host.ready()) {
    std::fprintf(stderr, "%s\n", host.problem.c_str());
    return false;
  }
  loomview::testing::FloodPlan plan;
  plan.port = host.port;
  plan.password = password;
  plan.guesses = guesses;
  if (tls) {
    std::ifstream in(host.cert, std::ios::binary);
    plan.cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const double cpu_before = host.child->cpu_ms();
  const auto r = loomview::testing::run_auth_flood(plan);
  const double cpu_after = host.child->cpu_ms();

  for (const auto& what : r.odd) std::fprintf(stderr, "odd: %s\n", what.c_str());
  std::printf("mode=%s invalid=%d locked=%d refused=%d legit_frames=%d bad_frames_closed=%d/%d host_alive=%s\n",
              tls ? "tls" : "plain", r.invalid, r.locked, r.refused, r.legit_frames, r.bad_frames_closed, r.bad_frames,
              r.alive_after && host.child->running() ? "yes" : "no");
  std::printf("auth_flood guesses=%d seconds=%.2f hashed=%d allowed=%d host_cpu_ms=%.0f hash_ms=%.0f "
              "legit_admitted=%s\n",
              r.guesses, r.seconds, r.invalid, r.allowed(), cpu_after - cpu_before, r.invalid * per_hash,
              r.legit_admitted ? "yes" : "no");
  std::fflush(stdout);
  return r.odd.empty() && r.invalid <= r.allowed() && r.legit_admitted;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bool> modes{false, true};
  int guesses = 1000;
  std::string binary = LOOMVIEW_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") {
      modes = {false};
    } else if (a == "--tls") {
      modes = {true};
    } else if (a == "--guesses" && i + 1 < argc) {
      guesses = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--plain | --tls] [--guesses N] [--binary path/to/loomview]\n", argv[0]);
      return 2;
    }
  }
  const double per_hash = verify_ms();
  std::printf("limits: allowed = 3 guesses per 30 s per address reach the hash; hash_ms = hashed x %.2f ms, the CPU "
              "time of one Argon2id verification here\n",
              per_hash);
  bool ok = true;
  for (const bool tls : modes) ok = run_mode(binary, tls, guesses, per_hash) && ok;
  return ok ? 0 : 1;
}
