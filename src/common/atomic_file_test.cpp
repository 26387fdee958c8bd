/*
 * Runs the writers, the limited reader and the owner-only helpers on real files in a temporary
 * folder, then compares contents, permission bits, error texts and leftover names. Two small
 * helpers turn a folder and a file mode into values that can be compared directly. The umask and
 * the current folder belong to the whole process, so the tests that change them put the old values
 * back afterwards.
 */
#include "common/atomic_file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace loomview {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Directory iteration has no fixed order, so the names are sorted before they are compared. Dot
// names are listed too, which is what makes a leftover temporary file show up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask drops the file type bits, so a regular file with 0100600 gives 0600. When stat fails,
// the zeroed struct yields 0 and the failure is already recorded.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(AtomicFile, NoReplaceWritesNewFileAndRefusesExistingOne) {
  TempDir dir;
  write_file_no_replace(dir / "a.json", "{\"x\":1}");
  EXPECT_EQ(read_file(dir / "a.json"), "{\"x\":1}");

  try {
    write_file_no_replace(dir / "a.json", "other");
    // FAIL returns from the test instead of throwing, so the handler below sees only what the
    // write threw.
    FAIL() << "replaced an existing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "failed to persist temporary file: File exists");
    EXPECT_TRUE(e.is(FileErrorKind::already_exists));
  }
  EXPECT_EQ(read_file(dir / "a.json"), "{\"x\":1}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});  // no temporary file left
}

// The temporary file goes into the target's own folder, so a missing folder already stops its
// creation. The error is therefore the bare system text, without the prefix of a failed move.
TEST(AtomicFile, MissingFolderFailsWithoutLeavingAnything) {
  TempDir dir;
  try {
    write_file_no_replace(dir / "missing" / "a.json", "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "No such file or directory");
    EXPECT_TRUE(e.is(FileErrorKind::not_found));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, PrivateModeAndBareNameInCurrentFolder) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // With a umask of 0 the requested bits reach the files unchanged; under 077, for example, the
  // 0644 file would come out as 0600.
  mode_t old_mask = ::umask(0);
  write_file_no_replace("secret.json", "k", kPrivateFilePerms);
  write_file_no_replace("public.json", "p");
  ::umask(old_mask);
  fs::current_path(old);
  EXPECT_EQ(read_file(dir / "secret.json"), "k");
  EXPECT_EQ(mode_of(dir / "secret.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "public.json"), 0644u);
}

TEST(AtomicFile, ReplaceOverwritesWholeFile) {
  TempDir dir;
  // The old content is longer on purpose: overwriting in place without truncating would leave
  // "newuch longer old content".
  write_file(dir / "s.json", "a much longer old content");
  write_file_replace(dir / "s.json", "new");
  EXPECT_EQ(read_file(dir / "s.json"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.json"});
}

TEST(AtomicFile, ReadLimitedChecksSizeAtTheLimit) {
  TempDir dir;
  // The limit is inclusive: 4096 bytes pass a limit of 4096, while 4097 are refused.
  write_file(dir / "exact", std::string(4096, 'e'));
  write_file(dir / "over", std::string(4097, 'o'));
  write_file(dir / "empty", "");
  EXPECT_EQ(read_file_limited(dir / "exact", 4096, "too big").size(), 4096u);
  EXPECT_EQ(read_file_limited(dir / "empty", 4096, "too big"), "");
  try {
    read_file_limited(dir / "over", 4096, "Thing exceeds size limit");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "Thing exceeds size limit");
    EXPECT_TRUE(e.is(FileErrorKind::too_large));
  }
  try {
    read_file_limited(dir / "absent", 4096, "too big");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(FileErrorKind::not_found));
  }
}

TEST(AtomicFile, ReadLimitedRegularOnlyNeverWaitsForAFifo) {
  TempDir dir;
  write_file(dir / "plain", "text");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_file_limited(dir / "plain", 4096, "too big", FileToRead::regular_only), "text");
  // A folder can be opened for reading on POSIX systems, so only a check of the file type turns it
  // away with this message.
  for (const char* name : {"fifo", "folder"}) {
    try {
      read_file_limited(dir / name, 4096, "too big", FileToRead::regular_only);  // no writer: would hang
      FAIL() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), "Not a regular file") << name;
      EXPECT_TRUE(e.is(FileErrorKind::other)) << name;
    }
  }
}

}  // namespace
}  // namespace loomview

namespace loomview {
namespace {

TEST(PrivateFiles, MadeForTheOwnerAloneWhateverTheUmask) {
  // Under 022 a plainly created folder gets 0777 less 022, which is 0755, so it can be told apart
  // from the 0700 ones made by the helper.
  const mode_t old = ::umask(022);
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "open");  // 0755: existing folders stay as they are
  create_private_directories(dir / "open" / "a" / "b");
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_EQ(mode_of(dir / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "open" / "a" / "b"), 0700u);
  create_private_directories(dir / "open" / "a" / "b");  // again: nothing to do
  testing::write_file(dir / "file", "x");
  EXPECT_THROW(create_private_directories(dir / "file" / "sub"), Error);

  create_private_file(dir / "db");
  EXPECT_EQ(mode_of(dir / "db"), 0600u);
  // Content is put in so that a second call which truncated the file would be noticed.
  testing::write_file(dir / "db", "kept");
  create_private_file(dir / "db");
  EXPECT_EQ(testing::read_file(dir / "db"), "kept");

  append_private_log_line(dir / "logs" / "client.log", "one\n");
  // The folder and file exist by now, so this call has to append behind the first line.
  append_private_log_line(dir / "logs" / "client.log", "two\n");
  EXPECT_EQ(testing::read_file(dir / "logs" / "client.log"), "one\ntwo\n");
  EXPECT_EQ(mode_of(dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir / "logs" / "client.log"), 0600u);
  ::umask(old);
}

}  // namespace
}  // namespace loomview
