#pragma once

// Advisory whole-file locks between processes and threads, on a lock file that exists only to carry
// the lock. flock locks belong to the open file description, so every FileLock opens its own
// descriptor: two threads of one process exclude each other just as two processes do (fcntl record
// locks would not). The lock file is created (0600) when missing and never truncated, written or
// deleted.

#include <filesystem>
#include <optional>

namespace loomview {

enum class LockMode { exclusive, shared };

class FileLock {
 public:
  // Opens (creating when missing) the lock file and waits, without limit, for the lock.
  // Throws Error with the system's text when the file cannot be opened or locked.
  static FileLock acquire(const std::filesystem::path& lock_file, LockMode mode = LockMode::exclusive);

  // As acquire, but returns nullopt at once when another holder has the lock.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& lock_file,
                                             LockMode mode = LockMode::exclusive);

  // Creates the file, which must not exist yet (else kind already_exists), and waits for its
  // exclusive lock. When locking fails the descriptor is closed and the empty file stays.
  static FileLock create_new(const std::filesystem::path& lock_file);

  // What a probe of an existing lock file found.
  enum class Probe { missing, held_elsewhere, free };
  // Opens the file without creating it and tries its exclusive lock without waiting; a lock that
  // is granted is released again at once. Another descriptor of this process holding the lock
  // counts as held elsewhere. Throws Error for any other failure.
  static Probe probe_existing(const std::filesystem::path& lock_file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock by closing the lock file; safe to call more than once.
  void release() noexcept;
  bool held() const noexcept { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace loomview
