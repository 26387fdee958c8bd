// The file primitives on a large file on the build disk, beside bare loops that do the least the
// same work needs: an offer (hash in 64 KiB reads) beside a read + SHA-256 loop and sha256sum; a
// receive (chunk checks, part file, whole-file hash, fsync, move) beside a write + SHA-256 + fsync
// loop. The sender's chunk reads are not counted in receive_ms. Each figure is the best of three.
//
//   file_primitives_bench [FOLDER] [SIZE_MIB]     (FOLDER defaults to a new one in the current folder)

#include "files/sha256.h"
#include "files/transfer_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace files = loomview::files;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 65'536;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double best_of_three(const std::function<double()>& run) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) best = std::min(best, run());
  return best;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void make_source(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "create source");
  std::string block(kBlock, '\0');
  for (std::uint64_t done = 0; done < size; done += kBlock) {
    for (std::size_t i = 0; i < kBlock; i += 8) block[i] = static_cast<char>((done + i) * 2654435761u >> 13);
    check(::write(fd, block.data(), kBlock) == static_cast<ssize_t>(kBlock), "write source");
  }
  check(::fsync(fd) == 0 && ::close(fd) == 0, "sync source");
}

// Writes back whatever the folder's file system still holds in memory.
void settle(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0 && ::syncfs(fd) == 0, "syncfs");
  ::close(fd);
}

double raw_sha(const fs::path& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open");
  std::vector<char> buf(kBlock);
  files::Sha256 h;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  h.finish();
  ::close(fd);
  return ms_since(start);
}

double sha256sum(const fs::path& path) {
  const auto start = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = "sha256sum";
  std::string file = path.string();
  char* argv[] = {prog.data(), file.data(), nullptr};
  pid_t pid = -1;
  check(posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) == 0, "spawn sha256sum");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "sha256sum");
  return ms_since(start);
}

double offer(const fs::path& path) {
  const auto start = Clock::now();
  files::OutgoingFile out = files::prepare_outgoing_path(path, {});
  return ms_since(start);
}

double raw_receive(const fs::path& dir, std::uint64_t size) {
  std::string block(kBlock, 'r');
  const fs::path target = dir / "raw.bin";
  const auto start = Clock::now();
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0, "create raw target");
  files::Sha256 h;
  for (std::uint64_t done = 0; done < size; done += kBlock) {
    block[0] = static_cast<char>(done >> 16);
    check(::write(fd, block.data(), kBlock) == static_cast<ssize_t>(kBlock), "raw write");
    h.update(block);
  }
  h.finish();
  check(::fsync(fd) == 0 && ::close(fd) == 0, "raw sync");
  const double ms = ms_since(start);
  fs::remove(target);
  return ms;
}

double receive(const fs::path& source, const fs::path& dir) {
  files::OutgoingFile out = files::prepare_outgoing_path(source, {});
  double ms = 0;
  auto start = Clock::now();
  files::IncomingFile in = files::accept_file_offer(dir / "in", out.offer);
  ms += ms_since(start);
  while (out.next_chunk < out.offer.total_chunks()) {
    const auto chunk = files::read_file_chunk(out);
    start = Clock::now();
    files::write_file_chunk(in, chunk);
    ms += ms_since(start);
  }
  start = Clock::now();
  const fs::path final_path = files::finish_received_file(std::move(in));
  ms += ms_since(start);
  fs::remove(final_path);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "file_primitives_bench.data";
    const std::uint64_t size_mib = argc > 2 ? std::stoull(argv[2]) : 1024;
    const std::uint64_t size = size_mib << 20;
    fs::create_directories(dir);
    const fs::path source = dir / "source.bin";
    make_source(source, size);

    // A small transfer first, so that library set-up (crypto providers) is not counted as the
    // memory a large file costs.
    const fs::path warm = dir / "warm.bin";
    make_source(warm, 1 << 20);
    offer(warm);
    receive(warm, dir);
    fs::remove(warm);

    const long rss_before = peak_rss_kib();
    const double raw_sha_ms = best_of_three([&] { return raw_sha(source); });
    const double offer_ms = best_of_three([&] { return offer(source); });
    const double sha256sum_ms = best_of_three([&] { return sha256sum(source); });
    // The two receives take turns, each starting with nothing of the folder's file system left to
    // write back, so that the disk's state weighs on both alike.
    double raw_receive_ms = 1e300;
    double receive_ms = 1e300;
    for (int i = 0; i < 3; ++i) {
      settle(dir);
      raw_receive_ms = std::min(raw_receive_ms, raw_receive(dir, size));
      settle(dir);
      receive_ms = std::min(receive_ms, receive(source, dir));
    }
    const long rss_delta = peak_rss_kib() - rss_before;
    fs::remove_all(dir);

    std::printf("file_primitives size_mib=%llu offer_ms=%.0f raw_sha_ms=%.0f sha256sum_ms=%.0f receive_ms=%.0f "
                "raw_receive_ms=%.0f rss_delta_kib=%ld\n",
                static_cast<unsigned long long>(size_mib), offer_ms, raw_sha_ms, sha256sum_ms, receive_ms,
                raw_receive_ms, rss_delta);
    const bool offer_ok = offer_ms < 1.1 * raw_sha_ms && offer_ms < sha256sum_ms;
    const bool receive_ok = receive_ms < 1.3 * raw_receive_ms;
    const bool rss_ok = rss_delta < 1024;
    std::printf("limits offer<1.1x raw_sha (%.0f) and <sha256sum (%.0f): %s; receive<1.3x raw_receive (%.0f): %s; "
                "rss_delta<1024: %s\n",
                1.1 * raw_sha_ms, sha256sum_ms, offer_ok ? "ok" : "MISSED", 1.3 * raw_receive_ms,
                receive_ok ? "ok" : "MISSED", rss_ok ? "ok" : "MISSED");
    return offer_ok && receive_ok && rss_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
