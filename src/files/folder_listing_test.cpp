#include "files/folder_listing.h"

#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using loomview::testing::error_chain_of;
using loomview::testing::error_message_of;
using loomview::testing::read_file;
using loomview::testing::TempDir;
using loomview::testing::write_file;

void touch(const fs::path& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }

std::vector<std::string> names_of(const google::protobuf::RepeatedPtrField<proto::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name());
  return out;
}
std::vector<std::string> names_of(const std::vector<proto::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name());
  return out;
}

// Everything a listing must leave out: links of each sort, special files, part files, names
// another system cannot hold.
void add_unlistable(const TempDir& dir, const TempDir& outside) {
  write_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", dir / "to_file.txt");
  fs::create_directory_symlink(outside.path(), dir / "to_folder");
  fs::create_symlink(dir / "missing", dir / "dangling.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_file(dir / "a:b", "colon");
  write_file(dir / "bad\xFF.txt", "not utf-8");
  write_file(dir / "trailing.", "dot");
  write_file(dir / ".loomview-Ab12Cd.part", "in progress");
}

TEST(SharedFiles, ListsRegularFilesWithinTheLimits) {
  TempDir dir;
  TempDir outside;
  add_unlistable(dir, outside);
  write_file(dir / "b.txt", "bb");
  write_file(dir / "A.txt", "a");
  fs::create_directory(dir / "folder");
  touch(dir / "huge.bin");
  fs::resize_file(dir / "huge.bin", 2 * kMaxTransferSize);  // sparse 2 TiB

  FileListing listing = list_directory_files(dir.path());
  EXPECT_EQ(names_of(listing.entries),
            (std::vector<std::string>{".loomview-Ab12Cd.part", "A.txt", "b.txt"}));
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(listing.entries[2].size(), 2u);
  EXPECT_FALSE(listing.entries[2].is_directory());
  EXPECT_EQ(listing.entries[2].modified(), 0u);

  for (int i = 0; i < 150; ++i) touch(dir / ("f" + std::to_string(1000 + i)));
  listing = list_directory_files(dir.path());
  EXPECT_TRUE(listing.truncated);
  ASSERT_EQ(listing.entries.size(), kSharedListLimit);
  const auto names = names_of(listing.entries);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "huge.bin"), 0);
}

TEST(SharedFiles, OpensOnlyRegularFilesByName) {
  TempDir dir;
  TempDir outside;
  add_unlistable(dir, outside);
  write_file(dir / "ok.txt", "fine");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path shared;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {dir.path(), "ok.txt", ""},
      {dir.path(), "to_file.txt", std::string(kLinksNotShared)},
      {dir.path(), "dangling.txt", std::string(kLinksNotShared)},
      {dir.path(), "to_folder", std::string(kLinksNotShared)},
      {dir.path(), "folder", std::string(kOnlyRegularShared)},
      {dir.path(), "pipe", std::string(kOnlyRegularShared)},  // at once, never waited on
      {dir.path(), "nothing", "No such file or directory"},
      {dir.path(), "CON", std::string(proto::kFileNameReserved)},
      {dir.path(), "../ok.txt", std::string(proto::kFileNameCharacters)},
      {dir / "ok.txt", "x", std::string(kSharedNotDirectory)},
      {dir / "absent", "x", std::string(kCannotOpenSharedDir) + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_chain_of([&] { open_shared_file(c.shared, c.name); }), c.error) << c.name;
  }
  platform::OpenFile f = open_shared_file(dir.path(), "ok.txt");
  OutgoingFile out = prepare_outgoing_file(std::move(f), "ok.txt", {});
  EXPECT_EQ(read_file_chunk(out).data(), "fine");
}

TEST(BrowseDirectory, WalksRealFoldersInsideTheRoot) {
  TempDir top;
  TempDir outside;
  fs::create_directories(top / "root" / "a" / "b");
  write_file(top / "root" / "file", "x");
  fs::create_directory_symlink(outside.path(), top / "root" / "out");
  fs::create_directory_symlink(top / "root" / "a", top / "root" / "inner_link");
  fs::create_directory_symlink(top / "root", top / "root_link");
  const fs::path root = fs::canonical(top / "root");

  struct Case {
    std::string relative;
    std::string error;
    fs::path expected = {};
  };
  const Case cases[] = {
      {"", "", root},
      {"a", "", root / "a"},
      {"a/b", "", root / "a" / "b"},
      {"a//b", std::string(proto::kFileNameLength)},
      {"/a", std::string(proto::kFileNameLength)},
      {"a/", std::string(proto::kFileNameLength)},
      {"a/..", std::string(proto::kFileNameInvalid)},
      {"..", std::string(proto::kFileNameInvalid)},
      {"out", std::string(kOnlyRealDirectories)},
      {"inner_link", std::string(kOnlyRealDirectories)},
      {"file", std::string(kOnlyRealDirectories)},
      {"a/missing", "No such file or directory"},
      {std::string(4'097, 'a'), std::string(kBrowsePathTooLong)},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      BrowsedFolder b = browse_directory(top / "root_link", c.relative);  // the root itself may be a link
      EXPECT_EQ(b.path, c.expected) << c.relative;
      EXPECT_EQ(b.folder.canonical_path(), c.expected);
    } catch (const Error& e) {
      error = e.chain();
    }
    EXPECT_EQ(error, c.error) << c.relative;
  }
}

TEST(BrowseDirectory, TheOpenedFolderIsUsedEvenWhenItsPathIsSwapped) {
  TempDir root;
  TempDir outside;
  fs::create_directory(root / "pics");
  write_file(root / "pics" / "cat.jpg", "meow");
  write_file(outside / "secret.txt", "secret");
  BrowsedFolder b = browse_directory(root.path(), "pics");

  fs::rename(root / "pics", root / "moved");
  fs::create_directory_symlink(outside.path(), root / "pics");
  EXPECT_EQ(names_of(list_directory_entries(b.folder, {}).entries), std::vector<std::string>{"cat.jpg"});
  proto::FileOperationRequest del;
  del.set_operation("delete");
  del.set_name("cat.jpg");
  apply_file_operation(b.folder, del);
  EXPECT_FALSE(fs::exists(root / "moved" / "cat.jpg"));
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
}

TEST(PaneListing, FoldersFirstCaseBlindWithRevealedFilesAlwaysPresent) {
  TempDir dir;
  TempDir outside;
  add_unlistable(dir, outside);
  for (const char* f : {"b.txt", "A.txt", "c", "\xC3\x89t\xC3\xA9.txt"}) write_file(dir / f, "12345");
  for (const char* d : {"Zdir", "adir"}) fs::create_directory(dir / d);

  const std::vector<std::string> reveal = {"c", "c", "missing.txt", "to_file.txt", "adir"};
  const FileListing small = list_directory_entries(platform::Folder::open(dir.path()), reveal);
  EXPECT_EQ(names_of(small.entries),
            (std::vector<std::string>{"adir", "Zdir", "A.txt", "b.txt", "c", "\xC3\x89t\xC3\xA9.txt"}));
  EXPECT_FALSE(small.truncated);
  EXPECT_TRUE(small.entries[0].is_directory());
  EXPECT_EQ(small.entries[0].size(), 0u);
  EXPECT_EQ(small.entries[2].size(), 5u);
  EXPECT_GT(small.entries[2].modified(), 1'600'000'000u);

  for (int i = 0; i < 3'000; ++i) touch(dir / ("m" + std::to_string(10'000 + i)));
  const std::vector<std::string> far = {"z.txt", "b.txt"};
  write_file(dir / "z.txt", "z");
  const FileListing big = list_directory_entries(platform::Folder::open(dir.path()), far);
  EXPECT_TRUE(big.truncated);
  ASSERT_EQ(big.entries.size(), kPaneListLimit);
  const auto names = names_of(big.entries);
  EXPECT_EQ(std::count(names.begin(), names.end(), "z.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "b.txt"), 1);
  EXPECT_EQ(names.back(), "z.txt");

  const platform::Folder folder = platform::Folder::open(dir.path());
  EXPECT_EQ(error_message_of([&] { list_directory_entries(folder, std::vector<std::string>(2'001, "x")); }),
            kTooManyReveal);
  EXPECT_EQ(error_message_of([&] { list_directory_entries(folder, std::vector<std::string>{"ok", "a/b"}); }),
            proto::kFileNameCharacters);
}

proto::FileOperationRequest request(std::string op, std::string name = "", std::string new_name = "",
                                    std::uint32_t offset = 0) {
  proto::FileOperationRequest r;
  r.set_operation(std::move(op));
  r.set_name(std::move(name));
  r.set_new_name(std::move(new_name));
  r.set_offset(offset);
  return r;
}

TEST(ExplorerOperations, ListPagesSkipWhatCannotBeShown) {
  TempDir dir;
  TempDir outside;
  add_unlistable(dir, outside);
  for (int i = 0; i < 4'499; ++i) touch(dir / ("e" + std::to_string(i)));
  fs::create_directory(dir / "sub");
  const platform::Folder folder = platform::Folder::open(dir.path());

  const auto first = apply_file_operation(folder, request("list"));
  const auto second = apply_file_operation(folder, request("list", "", "", 2'000));
  const auto last = apply_file_operation(folder, request("list", "", "", 4'000));
  EXPECT_EQ(first.display_path(), fs::canonical(dir.path()).string());
  EXPECT_TRUE(first.more());
  ASSERT_EQ(first.entries_size(), 2'000);
  ASSERT_EQ(second.entries_size(), 2'000);
  EXPECT_TRUE(second.more());
  ASSERT_EQ(last.entries_size(), 500);
  EXPECT_FALSE(last.more());
  EXPECT_TRUE(last.error().empty() && last.user_name().empty() && !last.native_paths() && !last.supports_pause());

  std::vector<std::string> all = names_of(first.entries());
  for (const auto& page : {second, last}) {
    const auto n = names_of(page.entries());
    all.insert(all.end(), n.begin(), n.end());
  }
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(all.size(), 4'500u);
  for (const char* gone : {"a:b", "bad\xFF.txt", "trailing.", "to_file.txt", "to_folder", "pipe", ".loomview-Ab12Cd.part"}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), gone), 0) << gone;
  }
}

TEST(ExplorerOperations, ChangeTheFolderWithoutFollowingLinksOrOverwriting) {
  TempDir dir;
  TempDir outside;
  add_unlistable(dir, outside);
  write_file(dir / "a.txt", "A");
  write_file(dir / "b.txt", "B");
  fs::create_directories(dir / "full" / "inside");
  fs::create_directory(dir / "empty");
  const platform::Folder folder = platform::Folder::open(dir.path());
  auto run = [&](const proto::FileOperationRequest& r) { return error_chain_of([&] { apply_file_operation(folder, r); }); };

  struct Case {
    proto::FileOperationRequest request;
    std::string error;
  };
  const Case cases[] = {
      {request("info", "missing"), ""},
      {request("mkdir", "a.txt"), "File exists"},
      {request("mkdir", "new/x"), std::string(proto::kFileNameCharacters)},
      {request("delete", "full"), "Directory not empty"},
      {request("delete", "missing"), "No such file or directory"},
      {request("rename", "a.txt", "b.txt"), "File exists"},
      {request("rename", "a.txt", "CON"), std::string(proto::kFileNameReserved)},
      {request("rename", "full", "renamed"), std::string(kFolderRenameUnsupported)},
      {request("info", "to_file.txt"), std::string(kLinksNotSupported)},
      {request("delete", "to_folder"), std::string(kLinksNotSupported)},
      {request("rename", "dangling.txt", "x"), std::string(kLinksNotSupported)},
      {request("chmod", "a.txt"), std::string(kUnsupportedOperation)},
      {request("info", ""), std::string(proto::kFileNameLength)},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.request), c.error) << c.request.operation() << " " << c.request.name();
  EXPECT_EQ(read_file(dir / "a.txt"), "A");
  EXPECT_EQ(read_file(dir / "b.txt"), "B");
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  EXPECT_TRUE(fs::is_symlink(dir / "to_folder"));
  EXPECT_EQ(apply_file_operation(folder, request("info", "missing")).entries_size(), 0);

  const auto info = apply_file_operation(folder, request("info", "full"));
  ASSERT_EQ(info.entries_size(), 1);
  EXPECT_TRUE(info.entries(0).is_directory());
  EXPECT_EQ(info.entries(0).name(), "full");
  EXPECT_EQ(info.entries(0).size(), 0u);
  fs::last_write_time(dir / "b.txt", fs::last_write_time(dir / "b.txt") - std::chrono::years(100));
  const auto old = apply_file_operation(folder, request("info", "b.txt"));
  ASSERT_EQ(old.entries_size(), 1);
  EXPECT_EQ(old.entries(0).modified(), 0u);  // before 1970
  EXPECT_EQ(old.entries(0).size(), 1u);

  EXPECT_EQ(run(request("mkdir", "made")), "");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  EXPECT_EQ(run(request("rename", "a.txt", "c.txt")), "");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(read_file(dir / "c.txt"), "A");
  EXPECT_EQ(run(request("delete", "c.txt")), "");
  EXPECT_EQ(run(request("delete", "empty")), "");
  EXPECT_FALSE(fs::exists(dir / "c.txt") || fs::exists(dir / "empty"));
}

TEST(ExplorerOperations, DisplayPathShowsUndecodableBytesAsReplacement) {
  TempDir dir;
  fs::create_directory(dir / "caf\xE9");
  const auto r = apply_file_operation(platform::Folder::open(dir / "caf\xE9"), request("list"));
  EXPECT_EQ(r.display_path(), fs::canonical(dir.path()).string() + "/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace loomview::files
