#include "common/file_lock.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

TEST(FileLock, CreateNewRefusesAnExistingFileAndProbesSeeItsHolder) {
  TempDir dir;
  auto path = dir / "lease";
  pid_t sleeper = -1;
  EXPECT_EQ(FileLock::probe_existing(path), FileLock::Probe::missing);
  {
    FileLock lease = FileLock::create_new(path);
    try {
      FileLock::create_new(path);
      FAIL();
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(FileErrorKind::already_exists)) << e.chain();
    }
    // A probe from this process uses a descriptor of its own, so it is refused like another's.
    EXPECT_EQ(FileLock::probe_existing(path), FileLock::Probe::held_elsewhere);
    EXPECT_EQ(in_child([&] { return FileLock::probe_existing(path) == FileLock::Probe::held_elsewhere ? 0 : 1; }), 0);
    // A program started meanwhile must not inherit the lock and keep it after the holder is gone.
    sleeper = ::fork();
    if (sleeper == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(sleeper, 0);
  }
  // Give exec time to close the inherited descriptor: poll until the lock is free.
  FileLock::Probe probe = FileLock::Probe::held_elsewhere;
  for (int i = 0; i < 500 && probe != FileLock::Probe::free; ++i) {
    probe = FileLock::probe_existing(path);
    if (probe != FileLock::Probe::free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(probe, FileLock::Probe::free);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(std::filesystem::exists(path));  // a probe neither creates nor deletes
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
