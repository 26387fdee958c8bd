// The host's password hashing and verification, beside a raw Argon2id hash with the same memory,
// passes, lanes, salt and hash lengths: the cost the library itself sets for these parameters.

#include "bench/bench_support.h"
#include "host/password_hash.h"

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using loomview::host::PasswordHasher;

// Shared by all three benchmarks, so they hash input of the same length.
const std::string kPassword = "correct horse battery staple";

void BM_HashPassword(benchmark::State& state) {
  const PasswordHasher hasher;
  for (auto _ : state) {
    auto phc = loomview::host::hash_password(hasher, kPassword);
    benchmark::DoNotOptimize(phc);
  }
}

// The stored hash is made once before the loop, so only verification is timed.
void BM_VerifyPassword(benchmark::State& state) {
  const PasswordHasher hasher;
  const std::string phc = loomview::host::hash_password(hasher, kPassword);
  for (auto _ : state) {
    const bool ok = loomview::host::verify_password(hasher, kPassword, phc);
    // A failed check would make the timing meaningless, so the case is marked as an error.
    // SkipWithError doesn't leave the loop by itself, hence the break.
    if (!ok) {
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
}

// Takes its parameters from a default PasswordHasher like the other two, so a change to the
// defaults moves all three together. The salt is a fixed fill of the right length, and the output
// is raw bytes with no text encoding.
void BM_Argon2idRaw(benchmark::State& state) {
  const PasswordHasher hasher;
  const std::vector<std::uint8_t> salt(hasher.salt_length, 0x5A);
  std::vector<std::uint8_t> hash(hasher.hash_length);
  for (auto _ : state) {
    const int rc = argon2id_hash_raw(hasher.passes, hasher.memory_kib, hasher.lanes, kPassword.data(), kPassword.size(),
                                     salt.data(), salt.size(), hash.data(), hash.size());
    if (rc != ARGON2_OK) {
      state.SkipWithError(argon2_error_message(rc));
      break;
    }
    benchmark::DoNotOptimize(hash.data());
  }
}

BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Argon2idRaw)->Unit(benchmark::kMillisecond);

using loomview::bench::Collector;

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv; whatever is left is reported as unrecognized and
  // ends the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const PasswordHasher hasher;
  // The lookup names must match the registered functions. The parameters printed come from another
  // default hasher, equal to those the benchmarks built.
  std::printf("\nhash hash_ms=%.3f verify_ms=%.3f argon2_raw_ms=%.3f m=%u t=%u p=%u\n", collector.get("BM_HashPassword"),
              collector.get("BM_VerifyPassword"), collector.get("BM_Argon2idRaw"), hasher.memory_kib, hasher.passes,
              hasher.lanes);
  return 0;
}
