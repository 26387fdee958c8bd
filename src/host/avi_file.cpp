#include "host/avi_file.h"

#include "common/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loomview::host {

AviFile AviFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw system_file_error(errno);
  return AviFile(fd);
}

AviFile AviFile::open_for_reading(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in the folder does not hang the caller; reads from a regular file
  // are not affected.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw system_file_error(errno);
  return AviFile(fd);
}

AviFile::AviFile(AviFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

AviFile& AviFile::operator=(AviFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AviFile::~AviFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AviFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_file_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void AviFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_file_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t AviFile::position() const {
  const off_t p = ::lseek(fd_, 0, SEEK_CUR);
  if (p < 0) throw system_file_error(errno);
  return static_cast<std::uint64_t>(p);
}

void AviFile::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_file_error(errno);
    }
    if (n == 0) throw Error("failed to fill whole buffer");
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

AviFile::Metadata AviFile::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw system_file_error(errno);
  return Metadata{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

void AviFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw system_file_error(errno);
}

}  // namespace loomview::host
