// Listings of a folder of 100,000 files on the build disk, beside the least the same work needs:
// the pane listing (the first 2,000 entries, sorted), the explorer list's last page (every entry
// enumerated and checked to reach offset 98,000), and a bare loop of getdents64 plus a no-follow
// fstatat over the whole folder. Each figure is the best of nine. bench/remote_listing.sh adds the
// same page fetched from a host over TLS.
//
//   remote_listing_bench FOLDER [ENTRIES]     (the folder is filled once, then reused)

#include "files/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace files = loomview::files;
using Clock = std::chrono::steady_clock;

double best_of_nine(const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < 9; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void fill(const fs::path& folder, std::size_t entries) {
  fs::create_directories(folder);
  std::size_t have = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++have;
  if (have == entries) return;
  check(have == 0, "the folder holds other files");
  for (std::size_t i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%06zu.txt", i);
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(fd >= 0, "create");
    check(::write(fd, name, 8) == 8 && ::close(fd) == 0, "write");
  }
}

// linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), then the name.
constexpr std::size_t kRecordLengthAt = 16;
constexpr std::size_t kNameAt = 19;

// Every name by getdents64 and its metadata without following a link; the count of names.
std::size_t bare(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0, "open");
  std::vector<char> buf(1 << 16);
  std::size_t n = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    check(got >= 0, "getdents64");
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const char* record = buf.data() + at;
      unsigned short length = 0;
      std::memcpy(&length, record + kRecordLengthAt, sizeof length);
      at += length;
      const char* name = record + kNameAt;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st {};
      check(::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0, "fstatat");
      ++n;
    }
  }
  ::close(fd);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    check(argc >= 2, "usage: remote_listing_bench FOLDER [ENTRIES]");
    const fs::path folder = argv[1];
    const std::size_t entries = argc > 2 ? std::stoul(argv[2]) : 100'000;
    check(entries >= files::kListPageSize, "at least one page of entries");
    fill(folder, entries);
    const loomview::platform::Folder open = loomview::platform::Folder::open(folder);
    check(bare(folder) == entries, "bare count");
    const double bare_ms = best_of_nine([&] { bare(folder); });
    const double pane_ms = best_of_nine([&] {
      check(files::list_directory_entries(open, {}).entries.size() == files::kPaneListLimit, "pane");
    });
    loomview::proto::FileOperationRequest last;
    last.set_operation("list");
    last.set_offset(static_cast<std::uint32_t>(entries - files::kListPageSize));
    const double last_page_ms = best_of_nine([&] {
      const auto page = files::apply_file_operation(open, last);
      check(page.entries_size() == static_cast<int>(files::kListPageSize) && !page.more(), "last page");
    });
    std::printf("remote_listing_local entries=%zu pane_ms=%.1f last_page_ms=%.1f bare_ms=%.1f\n", entries, pane_ms,
                last_page_ms, bare_ms);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
