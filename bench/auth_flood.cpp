// `loomview host --synthetic` as a child under a wrong-password flood from one loopback address
// (eight guesses at a time), while another address holds idle connections and a rightful
// controller signs in from a third. Prints how many guesses reached the password hash beside the
// three per 30 s the lockout allows, and the host's CPU time over the run beside the cost of every
// Argon2id hash the host did in it (the guesses that reached the hash and the two sign-ins with the
// right password), measured here in the same run. Beside them stands the host's CPU time over the
// same scenario with only a handful of guesses (baseline_cpu_ms, a fresh host): the sign-ins, the
// sessions they start and the idle and malformed connections, without the flood. Both are also
// given in hashes, and the flood's own share (its run beyond the baseline) beside the few hashes it
// may cost without TLS. With --addresses N the idle and the guessing connections are each spread
// over N loopback addresses of their own, and the limits grow with them (three hashes per guessing
// address per 30 s). Exits 1 when a printed figure is over the limit printed beside it.
//
// Usage: auth_flood [--plain | --tls] [--guesses N] [--addresses N] [--binary path/to/loomview]
//        (default: both modes, one address each)

#include "host/password_hash.h"
#include "tests/support/host_e2e/flood_scenario.h"
#include "tests/support/host_e2e/host_child.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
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

constexpr int kBaselineGuesses = 4;  // one more than reach the hash before the lockout
// "A few password hashes": what the flood may cost the host beyond the baseline without TLS, per
// guessing address: the three its lockout lets through, and one more for all its other
// connections. With TLS every guess the host answers also costs it a TLS handshake, which comes
// before the lockout, so no limit is set.
double flood_limit_hashes(int addresses) { return 4.0 * addresses; }

std::string fmt_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", v);
  return text;
}

struct Measured {
  loomview::testing::FloodReport report;
  double host_cpu_ms = 0;
  bool alive = false;
};

// One scenario against a fresh host; nothing when the host did not start.
std::optional<Measured> measure(const std::string& binary, bool tls, int guesses, int addresses) {
  const std::string password = "bench-secret";
  loomview::testing::HostChild host(binary, tls, password);
  if (!host.ready()) {
    std::fprintf(stderr, "%s\n", host.problem.c_str());
    return std::nullopt;
  }
  loomview::testing::FloodPlan plan;
  plan.port = host.port;
  plan.password = password;
  plan.guesses = guesses;
  plan.addresses = addresses;
  if (tls) {
    std::ifstream in(host.cert, std::ios::binary);
    plan.cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Measured m;
  const double cpu_before = host.child->cpu_ms();
  m.report = loomview::testing::run_auth_flood(plan);
  m.host_cpu_ms = host.child->cpu_ms() - cpu_before;
  m.alive = m.report.alive_after && host.child->running();
  for (const auto& what : m.report.odd) std::fprintf(stderr, "odd: %s\n", what.c_str());
  return m;
}

// The baseline, then the flood; false when a run went wrong or the limits were not held.
bool run_mode(const std::string& binary, bool tls, int guesses, int addresses, double per_hash) {
  const char* mode = tls ? "tls" : "plain";
  const auto base = measure(binary, tls, kBaselineGuesses, addresses);
  const auto flood = base ? measure(binary, tls, guesses, addresses) : std::nullopt;
  if (!flood) return false;
  const auto& b = base->report;
  const auto& r = flood->report;
  std::printf("mode=%s baseline: guesses=%d hashed=%d right_answers=%d host_cpu_ms=%.0f hash_ms=%.0f\n", mode, b.guesses,
              b.invalid, b.right_answers, base->host_cpu_ms, (b.invalid + b.right_answers) * per_hash);
  std::printf("mode=%s invalid=%d locked=%d refused=%d right_answers=%d legit_frames=%d bad_frames_closed=%d/%d "
              "host_alive=%s\n",
              mode, r.invalid, r.locked, r.refused, r.right_answers, r.legit_frames, r.bad_frames_closed, r.bad_frames,
              flood->alive ? "yes" : "no");
  const int hashes = r.invalid + r.right_answers;
  // The same CPU figures counted in Argon2id verifications; the flood's own share is what the flood
  // run took beyond the baseline.
  const double flood_hashes = (flood->host_cpu_ms - base->host_cpu_ms) / per_hash;
  const double limit = flood_limit_hashes(addresses);
  const std::string limit_text = tls ? "n/a" : fmt_number(limit);
  std::printf("auth_flood mode=%s addresses=%d guesses=%d seconds=%.2f hashed=%d allowed=%d host_cpu_ms=%.0f "
              "baseline_cpu_ms=%.0f hash_ms=%.0f hashes=%d host_cpu_hashes=%.1f baseline_cpu_hashes=%.1f "
              "flood_cpu_hashes=%.1f flood_limit_hashes=%s legit_admitted=%s\n",
              mode, addresses, r.guesses, r.seconds, r.invalid, r.allowed(), flood->host_cpu_ms, base->host_cpu_ms,
              hashes * per_hash, hashes, flood->host_cpu_ms / per_hash, base->host_cpu_ms / per_hash, flood_hashes,
              limit_text.c_str(), r.legit_admitted ? "yes" : "no");
  bool ok = b.odd.empty() && r.odd.empty() && r.legit_admitted && flood->alive;
  if (r.invalid > r.allowed()) {
    std::printf("OVER LIMIT mode=%s: hashed=%d > allowed=%d\n", mode, r.invalid, r.allowed());
    ok = false;
  }
  if (!tls && flood_hashes > limit) {
    std::printf("OVER LIMIT mode=%s: flood_cpu_hashes=%.1f > flood_limit_hashes=%s\n", mode, flood_hashes,
                limit_text.c_str());
    ok = false;
  }
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bool> modes{false, true};
  int guesses = 1000;
  int addresses = 1;
  std::string binary = LOOMVIEW_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") {
      modes = {false};
    } else if (a == "--tls") {
      modes = {true};
    } else if (a == "--guesses" && i + 1 < argc) {
      guesses = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--addresses" && i + 1 < argc) {
      addresses = std::clamp(std::atoi(argv[++i]), 1, 250);
    } else if (a == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--plain | --tls] [--guesses N] [--addresses N] [--binary path/to/loomview]\n",
                   argv[0]);
      return 2;
    }
  }
  const double per_hash = verify_ms();
  std::printf("limits: allowed = 3 guesses per 30 s per address reach the hash; hash_ms = hashes x %.2f ms, the CPU "
              "time of one Argon2id verification here; hashes = guesses that reached the hash + sign-ins with the right "
              "password; baseline_cpu_ms = the same scenario with %d guesses; *_hashes = the CPU time over one "
              "verification; flood_cpu_hashes = (host_cpu_ms - baseline_cpu_ms) over one verification, at most "
              "flood_limit_hashes = 4 per guessing address without TLS (with TLS each answered guess adds a "
              "handshake); addresses = idle and guessing addresses, each; exit status 1 when a figure is over its "
              "limit\n",
              per_hash, kBaselineGuesses);
  bool ok = true;
  for (const bool tls : modes) ok = run_mode(binary, tls, guesses, addresses, per_hash) && ok;
  return ok ? 0 : 1;
}
