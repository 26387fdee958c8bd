/*
 * Runs Folder on real temporary directories and checks the outcome mostly through std::filesystem
 * and read_file, apart from the handle under test. One test puts links, a FIFO and malformed names
 * before the calls that take a name; the other moves files, then the folder itself, while its
 * handle stays open.
 */
#include "platform/folder.h"

#include "common/atomic_file.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace loomview::platform {
namespace {

namespace fs = std::filesystem;
using loomview::testing::error_message_of;
using loomview::testing::read_file;
using loomview::testing::TempDir;
using loomview::testing::write_file;

TEST(Folder, NamesAreNeverFollowedThroughLinks) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "secret", "s");
  write_file(dir / "plain", "abc");
  // The target exists and is readable, so a call that followed this link would succeed and be
  // noticed; a missing target would fail either way.
  fs::create_symlink(outside / "secret", dir / "to_file");
  fs::create_directory_symlink(outside.path(), dir / "to_folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  Folder folder = Folder::open(dir.path());
  EXPECT_EQ(folder.entry_metadata("plain")->kind, FileKind::regular);
  EXPECT_EQ(folder.entry_metadata("plain")->size, 3u);
  EXPECT_EQ(folder.entry_metadata("fifo")->kind, FileKind::other);
  EXPECT_FALSE(folder.entry_metadata("nothing").has_value());
  for (const char* link : {"to_file", "to_folder", "dangling"}) {
    EXPECT_EQ(folder.entry_metadata(link)->kind, FileKind::symlink) << link;
    EXPECT_NE(error_message_of([&] { folder.open_file(link); }), "") << link;
    EXPECT_NE(error_message_of([&] { folder.open_subfolder(link); }), "") << link;
    // Exclusive creation refuses a name held by a link, even a dangling one.
    try {
      // Caught by hand instead of through error_message_of because the kind of the error matters
      // here, not just its text.
      folder.create_new_file(link, kTemporaryFileMode);
      ADD_FAILURE() << link;
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(FileErrorKind::already_exists)) << link;
    }
  }
  // The dangling link points at this name, so a creation that went through the link would have
  // left a file here.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A FIFO opens at once, without a writer: nothing here ever waits on one.
  EXPECT_EQ(folder.open_file("fifo").metadata().kind, FileKind::other);
  // Names are single components.
  for (const char* bad : {"", ".", "..", "a/b", "../plain"}) {
    EXPECT_EQ(error_message_of([&] { folder.entry_metadata(bad); }), "Not a single file name") << bad;
  }
}

TEST(Folder, RenameNeverReplacesAndCanonicalPathFollowsTheHandle) {
  TempDir dir;
  fs::create_directory(dir / "inner");
  Folder inner = Folder::open(dir / "inner");
  inner.create_new_file("a", 0644).write_all("first");
  inner.create_new_file("b", 0644).write_all("second");

  // A taken name is reported as false, not thrown, and both files must keep their own text.
  EXPECT_FALSE(inner.rename_no_replace("a", "b"));
  EXPECT_EQ(read_file(dir / "inner" / "a"), "first");
  EXPECT_EQ(read_file(dir / "inner" / "b"), "second");
  EXPECT_TRUE(inner.rename_no_replace("a", "c"));
  EXPECT_FALSE(fs::exists(dir / "inner" / "a"));
  EXPECT_EQ(read_file(dir / "inner" / "c"), "first");

  // The handle keeps pointing at the folder after it moved; the reported path says where it is.
  fs::rename(dir / "inner", dir / "moved");
  // The expected path is made canonical as well, since the temporary directory may itself be
  // reached through a link.
  EXPECT_EQ(inner.canonical_path(), fs::canonical(dir / "moved"));
  std::vector<std::string> names;
  auto entries = inner.entries();
  while (auto n = entries.next()) names.push_back(*n);
  // Entries come in the file system's order, so they are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));

  // Both files go first because fs::remove deletes only an empty directory; the handle still
  // reaches them after the move.
  inner.remove_file("b");
  inner.remove_file("c");
  fs::remove(dir / "moved");
  // The open handle now refers to a deleted folder, which has no path left to report, so the call
  // must throw.
  EXPECT_NE(error_message_of([&] { inner.canonical_path(); }), "");
}

}  // namespace
}  // namespace loomview::platform
