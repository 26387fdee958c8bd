#include "common/file_lock.h"

#include "common/error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace loomview {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Runs fn in a child process and returns its exit status.
template <typename F>
int in_child(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, ExclusiveAndSharedBetweenDescriptorsOfOneProcess) {
  TempDir dir;
  auto path = dir / "tls.lock";
  {
    FileLock held = FileLock::acquire(path);
    EXPECT_TRUE(held.held());
    EXPECT_FALSE(FileLock::try_acquire(path).has_value());
    EXPECT_FALSE(FileLock::try_acquire(path, LockMode::shared).has_value());
  }
  {
    FileLock a = FileLock::acquire(path, LockMode::shared);
    auto b = FileLock::try_acquire(path, LockMode::shared);
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  }
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST(FileLock, OtherProcessWaitsUntilRelease) {
  TempDir dir;
  auto path = dir / "x.lock";
  write_file(path, "kept");  // an existing lock file is never truncated
  FileLock held = FileLock::acquire(path);
  EXPECT_EQ(in_child([&] { return FileLock::try_acquire(path) ? 1 : 0; }), 0);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    FileLock l = FileLock::acquire(path);
    acquired = true;
  });
  held.release();
  held.release();  // a second release is harmless
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(in_child([&] { return FileLock::try_acquire(path) ? 1 : 0; }), 1);
  EXPECT_EQ(read_file(path), "kept");
}

TEST(FileLock, UnopenableLockFileIsAnError) {
  TempDir dir;
  try {
    FileLock::acquire(dir / "missing" / "a.lock");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "No such file or directory");
  }
}

}  // namespace
}  // namespace loomview
