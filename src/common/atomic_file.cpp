/*
 * Creates, writes and reads files with care for crashes, concurrent processes and private
 * permissions. Whole-file writes go to a temporary file in the target's folder, are flushed to
 * disk and then moved onto the target name, so a reader finds either no new file or a complete
 * one. If a step before the move fails, the temporary file is removed. Failures are thrown as
 * Error with a kind that callers can test, except in create_private_file, which reports nothing.
 */
#include "common/atomic_file.h"

#include "common/random.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace loomview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_temp_name() { return ".tmp" + random_text(kNameChars, 6, "Cannot draw a temporary file name"); }

// The temporary file must be on the target's file system for the rename to work. A bare name such
// as "a.txt" has no parent, so the current folder is used.
fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Returns the errno of a failed close, 0 otherwise.
  int close() {
    // A negative descriptor marks a closed one, which lets the destructor run after an explicit
    // close.
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A temporary file that is removed unless it has been moved onto its target.
class TempFile {
 public:
  TempFile(const fs::path& folder, fs::perms mode) {
    for (;;) {
      path_ = folder / random_temp_name();
      // O_EXCL makes the call fail when the name exists, so another file is never opened by
      // mistake. The process umask can still remove bits from mode.
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) {
        fd_ = fd;
        return;
      }
      // Both cases go round again with a newly drawn name.
      if (errno == EEXIST || errno == EINTR) continue;
      throw system_file_error(errno);
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!moved_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw system_file_error(errno);
      }
      // write may take only part of the data; the rest goes into the next round.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void sync_and_close() {
    int rc;
    do {
      // Flushed before the rename, so that after a crash the target name does not point to
      // contents that never reached the disk.
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw system_file_error(errno);
    rc = ::close(fd_);
    // Cleared even if close failed, because the number may already belong to another file and the
    // destructor must not close it again.
    fd_ = -1;
    // On Linux the descriptor is released even when close is interrupted, so this counts as closed
    // and is not retried.
    if (rc != 0 && errno != EINTR) throw system_file_error(errno);
  }

  const fs::path& path() const { return path_; }
  // Call only after a successful move; until then the destructor deletes the temporary file.
  void mark_moved() { moved_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool moved_ = false;
};

// Moves from onto to without ever replacing an existing to. Returns 0 or the errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Saved at once, since later calls can overwrite errno.
  int err = errno;
  // An existing target gives EEXIST, which is returned here and does not reach the fallback.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // The file system cannot rename without replacing: a hard link fails when to exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

void sync_folder(const fs::path& folder) {
  // Makes the new directory entry durable; a failure here loses nothing already written.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Error persist_error(int err) {
  std::string text = std::string(kPersistFailedPrefix) + std::generic_category().message(err);
  // Keeps "already exists" apart, so a caller of write_file_no_replace can recognise a taken name.
  return Error(err == EEXIST ? FileErrorKind::already_exists : FileErrorKind::other, std::move(text));
}

}  // namespace

Error system_file_error(int errno_value) {
  FileErrorKind kind = errno_value == ENOENT   ? FileErrorKind::not_found
                       : errno_value == EEXIST ? FileErrorKind::already_exists
                                               : FileErrorKind::other;
  return Error(kind, std::generic_category().message(errno_value));
}

// Works from the top down: missing parents are made first, each with mode 0700. Folders that
// already exist keep their permissions.
void create_private_directories(const fs::path& path) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw system_file_error(ENOTDIR);
  }
  // The root is its own parent; the comparison ends the recursion there.
  if (const fs::path parent = path.parent_path(); !parent.empty() && parent != path) {
    create_private_directories(parent);
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Made meanwhile by another process, or a trailing "." or "..": fine when it is a folder now.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw system_file_error(err);
  }
}

// Makes sure that the file exists. An existing one keeps its contents and permissions, since
// nothing is truncated and 0600 applies only on creation.
void create_private_file(const fs::path& path) noexcept {
  // Non-blocking, so that a FIFO at the name cannot hold the caller.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::close(fd);
}

// Creates missing folders and the file itself when needed. No newline is added, so line must bring
// its own.
void append_private_log_line(const fs::path& path, std::string_view line) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) create_private_directories(parent);
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw system_file_error(errno);
  Fd fd(raw);
  ssize_t n;
  do {
    // O_APPEND puts the data at the current end of the file, even if another process has written
    // since the open.
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw system_file_error(errno);
}

void write_file_no_replace(const fs::path& target, std::string_view data, fs::perms mode) {
  fs::path folder = folder_of(target);
  TempFile temp(folder, mode);
  temp.write_all(data);
  temp.sync_and_close();
  // When this throws, temp goes out of scope unmarked and its file is deleted.
  if (int err = rename_no_replace(temp.path(), target); err != 0) throw persist_error(err);
  temp.mark_moved();
  sync_folder(folder);
}

// Like write_file_no_replace, but rename swaps an existing target in one step. The result has the
// permissions from mode, not those of the old file.
void write_file_replace(const fs::path& target, std::string_view data, fs::perms mode) {
  fs::path folder = folder_of(target);
  TempFile temp(folder, mode);
  temp.write_all(data);
  temp.sync_and_close();
  if (::rename(temp.path().c_str(), target.c_str()) != 0) throw persist_error(errno);
  temp.mark_moved();
  sync_folder(folder);
}

std::string read_file_limited(const fs::path& path, std::uint64_t max_bytes, std::string_view too_large_message,
                              FileToRead which) {
  // With regular_only, opening a FIFO returns at once instead of waiting for a writer, and the
  // type check below then refuses it.
  const int flags = O_RDONLY | O_CLOEXEC | (which == FileToRead::regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  int raw;
  do {
    raw = ::open(path.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw system_file_error(errno);
  Fd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw system_file_error(errno);
  if (which == FileToRead::regular_only && !S_ISREG(st.st_mode)) throw Error(FileErrorKind::other, "Not a regular file");
  // Refuses early by the reported size, which also bounds the reserve below.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    throw Error(FileErrorKind::too_large, std::string(too_large_message));
  }

  // Reads at most one byte more than allowed, so a file that grew after the check is caught too.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 16384> chunk;
  for (;;) {
    // Cannot go below zero, because the loop throws as soon as out is longer than max_bytes.
    std::uint64_t left = max_bytes - out.size();
    // With a limit of 10 the first read asks for 11 bytes, and getting all 11 proves the file too
    // large. At the largest 64-bit limit, adding 1 would wrap to 0 and look like the end of the
    // file.
    std::uint64_t room = left == UINT64_MAX ? left : left + 1;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()));
    ssize_t n = ::read(fd.get(), chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_file_error(errno);
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    if (out.size() > max_bytes) throw Error(FileErrorKind::too_large, std::string(too_large_message));
  }
  return out;
}

}  // namespace loomview
