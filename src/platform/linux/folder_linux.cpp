/*
 * Wraps Linux file and folder descriptors in move-only owners whose calls turn errno into thrown
 * errors. A Folder is opened once by path, and its entries are then reached by single names
 * relative to that descriptor, so the work stays in the same folder even if its path is renamed or
 * replaced meanwhile. Folder hands out OpenFile, FolderEntries and further Folder objects, each
 * with a descriptor of its own to close. Expected outcomes, such as a missing entry, a taken name
 * or a held lock, come back as values instead of errors.
 */
#include "platform/folder.h"

#include "common/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace loomview::platform {
namespace {

namespace fs = std::filesystem;

// Takes the error as an argument, so a caller can save errno before a cleanup call overwrites it.
[[noreturn]] void fail(int err) {
  if (err == EFBIG) throw Error(FileErrorKind::too_large, std::strerror(err));
  throw system_file_error(err);
}

// Names reach the system as one component of the folder, never as a path.
const std::string& component(std::string_view name, std::string& storage) {
  // A NUL inside the name would cut it short at the system call: "a\0b" would act on "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw Error(FileErrorKind::other, "Not a single file name");
  }
  // A string_view need not end in NUL, so the name is copied; the result lives only as long as the
  // caller's storage.
  storage.assign(name);
  return storage;
}

// Repeats a call only while a signal interrupts it; after any other failure errno is still that of
// the last try.
template <typename F>
int retry(F&& call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

FileMetadata from_stat(const struct stat& st) {
  FileMetadata m;
  m.kind = S_ISREG(st.st_mode)   ? FileKind::regular
           : S_ISDIR(st.st_mode) ? FileKind::directory
           : S_ISLNK(st.st_mode) ? FileKind::symlink
                                 : FileKind::other;
  // For a link this is the length of its target text; folders and special files report 0.
  m.size = m.kind == FileKind::regular || m.kind == FileKind::symlink ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Seconds are widened before the multiplication: 2 s and 5 ns become 2'000'000'005.
  m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.device = static_cast<std::uint64_t>(st.st_dev);
  m.inode = static_cast<std::uint64_t>(st.st_ino);
  return m;
}

FileMetadata fd_metadata(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  return from_stat(st);
}

// The umask as the kernel reports it, read without changing it (umask() would, for every thread).
unsigned read_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The digits are octal and stoul skips the blank before them: "0022" gives 022, which is 18 in
    // decimal.
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
  }
  return 022;
}

}  // namespace

unsigned normal_file_mode() {
  // Read once per process, so a later change of the umask is not seen; a mask of 022 gives 0644.
  static const unsigned mask = read_umask();
  return 0666 & ~mask;
}

// ---- OpenFile

OpenFile::~OpenFile() { close(); }

// The source is left with -1, so its destructor closes nothing.
OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OpenFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Unlike close(), this lets the caller learn of a write error that shows up only at closing. The
// member is cleared first, so the destructor cannot close a number that another thread may have
// been given since. Linux frees the descriptor even on EINTR, so that counts as closed and is not
// retried.
void OpenFile::close_reporting_failure() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

OpenFile OpenFile::open_for_reading(const fs::path& path, LastLink last) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. O_NOFOLLOW covers the last component only; links
  // earlier in the path are still followed.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (last == LastLink::refuse ? O_NOFOLLOW : 0);
  int fd = retry([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) fail(errno);
  return OpenFile(fd);
}

// An existing file is emptied at once and keeps its mode; the mode given here applies to a new
// file only, less the umask.
OpenFile OpenFile::create_replacing(const fs::path& path, unsigned mode) {
  int fd = retry([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  });
  if (fd < 0) fail(errno);
  return OpenFile(fd);
}

FileMetadata OpenFile::metadata() const { return fd_metadata(fd_); }

// May return fewer bytes than asked for; 0 means the end of the file when size is not 0.
std::size_t OpenFile::read_some(char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd_, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail(errno);
  return static_cast<std::size_t>(n);
}

void OpenFile::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // The system may take only part of the data: if 4 of 10 bytes went out, the next round writes
    // the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Leaves the file position where it was; the offset has to advance with the data, or a second
// round would overwrite the first.
void OpenFile::write_all_at(std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// The file position does not move, so writing from the start again also takes a rewind().
void OpenFile::truncate(std::uint64_t size) {
  if (retry([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) fail(errno);
}

void OpenFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) fail(errno);
}

std::uint64_t OpenFile::position() const {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) fail(errno);
  return static_cast<std::uint64_t>(at);
}

void OpenFile::sync() {
  if (retry([&] { return ::fsync(fd_); }) != 0) fail(errno);
}

// The lock belongs to the open file description, so a second open of the same file conflicts even
// within this process. False means only that another holder has it; other failures throw.
bool OpenFile::try_lock() {
  if (retry([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  fail(errno);
}

// Sets the mode exactly, whereas the mode given at creation is reduced by the umask.
void OpenFile::set_mode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail(errno);
}

// ---- FolderEntries

FolderEntries::~FolderEntries() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

FolderEntries::FolderEntries(FolderEntries&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), last_kind_(other.last_kind_) {}

std::optional<std::string> FolderEntries::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(dir_));
    if (e == nullptr) {
      if (errno != 0) fail(errno);
      return std::nullopt;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    switch (e->d_type) {
      case DT_REG: last_kind_ = FileKind::regular; break;
      case DT_DIR: last_kind_ = FileKind::directory; break;
      case DT_LNK: last_kind_ = FileKind::symlink; break;
      // Some file systems do not report types; an empty kind says so instead of repeating that of
      // the previous entry.
      case DT_UNKNOWN: last_kind_.reset(); break;
      default: last_kind_ = FileKind::other; break;
    }
    return std::string(name);
  }
}

// ---- Folder

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Follows a link at the path, unlike open_subfolder.
Folder Folder::open(const fs::path& path) {
  int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) fail(errno);
  return Folder(fd);
}

void Folder::create_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) fail(ec.value());
}

// The copy has its own number but shares the open description with the original; closing one
// leaves the other usable.
Folder Folder::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail(errno);
  return Folder(fd);
}

fs::path Folder::canonical_path() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) fail(errno);
    // readlink cuts a long target without an error, so a completely filled buffer may be
    // incomplete and is doubled for another try.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A folder removed while open reads back with " (deleted)" appended: it has no path any more.
  if (buf.empty() || buf[0] != '/') fail(ENOENT);
  struct stat st {};
  // A folder may really be named "x (deleted)"; only a link count of 0 shows that it was removed.
  if (buf.ends_with(" (deleted)") && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) fail(ENOENT);
  return fs::path(buf);
}

FileMetadata Folder::metadata() const { return fd_metadata(fd_); }

// Describes a link itself, not its target. Only a missing entry gives nullopt.
std::optional<FileMetadata> Folder::entry_metadata(std::string_view name) const {
  std::string n;
  struct stat st {};
  if (::fstatat(fd_, component(name, n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno);
  }
  return from_stat(st);
}

Folder Folder::open_subfolder(std::string_view name) const {
  std::string n;
  const char* c = component(name, n).c_str();
  int fd = retry([&] { return ::openat(fd_, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) fail(errno);
  return Folder(fd);
}

OpenFile Folder::open_file(std::string_view name) const {
  std::string n;
  const char* c = component(name, n).c_str();
  int fd = retry([&] { return ::openat(fd_, c, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) fail(errno);
  return OpenFile(fd);
}

OpenFile Folder::create_new_file(std::string_view name, unsigned mode) const {
  std::string n;
  const char* c = component(name, n).c_str();
  // O_EXCL also refuses a link at the name, dangling or not.
  int fd = retry([&] {
    return ::openat(fd_, c, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  });
  if (fd < 0) fail(errno);
  return OpenFile(fd);
}

// Returns false only when the new name is taken, in which case the old one stays as it was.
bool Folder::rename_no_replace(std::string_view from, std::string_view to) const {
  std::string f, t;
  const char* fc = component(from, f).c_str();
  const char* tc = component(to, t).c_str();
  if (::renameat2(fd_, fc, fd_, tc, RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // These errors can mean that the flag is not supported; others are final.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) fail(err);
  // The file system cannot rename without replacing: a hard link fails when the name is taken.
  if (::linkat(fd_, fc, fd_, tc, 0) != 0) {
    if (errno == EEXIST) return false;
    fail(errno);
  }
  if (::unlinkat(fd_, fc, 0) != 0) {
    // The old name could not be removed, so the new one is taken back; its unlinkat may change
    // errno, hence the saved value.
    err = errno;
    ::unlinkat(fd_, tc, 0);
    fail(err);
  }
  return true;
}

// An existing file at the new name is replaced in one step, so others see either the old or the
// new one.
void Folder::rename_replace(std::string_view from, std::string_view to) const {
  std::string f, t;
  if (::renameat(fd_, component(from, f).c_str(), fd_, component(to, t).c_str()) != 0) fail(errno);
}

void Folder::make_folder(std::string_view name) const {
  std::string n;
  if (::mkdirat(fd_, component(name, n).c_str(), 0777) != 0) fail(errno);
}

void Folder::remove_file(std::string_view name) const {
  std::string n;
  if (::unlinkat(fd_, component(name, n).c_str(), 0) != 0) fail(errno);
}

// The folder must be empty, or the call fails.
void Folder::remove_folder(std::string_view name) const {
  std::string n;
  if (::unlinkat(fd_, component(name, n).c_str(), AT_REMOVEDIR) != 0) fail(errno);
}

FolderEntries Folder::entries() const {
  // A description of its own, so that two enumerations of one folder never share a position.
  int fd = retry([&] { return ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) fail(errno);
  // On success the DIR owns the descriptor and closedir releases it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    fail(err);
  }
  return FolderEntries(dir);
}

// Writes out the folder's entries, so that creations and renames in it survive a crash; syncing a
// file alone does not ensure that.
void Folder::sync() const {
  if (retry([&] { return ::fsync(fd_); }) != 0) fail(errno);
}

}  // namespace loomview::platform
