/*
 * Exercises credential keys on real files in temporary folders: sealing and opening with the right
 * and wrong key and name, refusal of bad key files, a creation race between processes, and how the
 * default path follows the environment.
 */
#include "platform/protected_data.h"

#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace loomview::platform {
namespace {

namespace fs = std::filesystem;
using loomview::testing::error_message_of;
using loomview::testing::read_file;
using loomview::testing::TempDir;
using loomview::testing::write_file;

// Permission bits only, without the file type that st_mode also carries.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(ProtectedData, SealedValuesOpenOnlyWithTheirKeyAndName) {
  TempDir dir;
  const fs::path key_file = dir / "user/loomview/credentials.key";
  const CredentialKey key = CredentialKey::load_or_create(key_file);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(read_file(key_file).size(), kCredentialKeyBytes);

  const std::string token(64, 'a');
  const std::string sealed = key.seal(token, "token");
  EXPECT_TRUE(is_sealed(sealed));
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_NE(key.seal(token, "token"), sealed) << "every seal draws a fresh nonce";
  EXPECT_EQ(key.open(sealed, "token"), token);
  // An empty value seals to nonce and tag alone and must open as "", which is not the same as
  // nullopt.
  EXPECT_EQ(key.open(key.seal("", "auth_session"), "auth_session"), "");
  EXPECT_EQ(CredentialKey::load_or_create(key_file).open(sealed, "token"), token) << "the key file is reused";

  EXPECT_EQ(key.open(sealed, "auth_session"), std::nullopt) << "the name is bound in";
  std::string flipped = sealed;
  // Index 10 is past the 5-character prefix and falls in the nonce. The new character is still
  // valid base64, so the refusal has to come from authentication.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Cutting four characters leaves well-formed base64: the blob of 12 + 64 + 16 = 92 bytes shrinks
  // to 90, and its last 16 are no longer the right tag. The other three stop earlier, at the empty
  // text, the alphabet check and the missing prefix.
  for (const std::string& bad : {flipped, sealed.substr(0, sealed.size() - 4), std::string("enc1:"),
                                 std::string("enc1:!!!!"), std::string("plain")}) {
    EXPECT_EQ(key.open(bad, "token"), std::nullopt) << bad;
  }
  const CredentialKey other = CredentialKey::load_or_create(dir / "other.key");
  EXPECT_EQ(other.open(sealed, "token"), std::nullopt);
}

TEST(ProtectedData, AnInvalidKeyFileIsRefusedAndKept) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    fs::perms mode;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  // Sizes 31 and 33 sit on either side of the required 32. The two readable rows have the right
  // size, so only the mode check can refuse them.
  const Case cases[] = {
      {"short", std::string(31, 'k'), owner},
      {"long", std::string(33, 'k'), owner},
      {"empty", "", owner},
      {"group readable", std::string(32, 'k'), owner | fs::perms::group_read},
      {"world readable", std::string(32, 'k'), owner | fs::perms::others_read},
  };
  for (const Case& c : cases) {
    const fs::path key_file = dir / c.name;
    write_file(key_file, c.bytes);
    // Set after writing, so that the mode doesn't depend on the umask.
    fs::permissions(key_file, c.mode);
    EXPECT_EQ(error_message_of([&] { CredentialKey::load_or_create(key_file); }), kInvalidCredentialKey) << c.name;
    EXPECT_EQ(read_file(key_file), c.bytes) << c.name;
  }
  // open() succeeds on a folder, so the refusal comes from the checks after fstat().
  fs::create_directory(dir / "folder.key");
  EXPECT_EQ(error_message_of([&] { CredentialKey::load_or_create(dir / "folder.key"); }), kInvalidCredentialKey);
  fs::create_symlink(dir / "short", dir / "link.key");
  EXPECT_EQ(error_message_of([&] { CredentialKey::load_or_create(dir / "link.key"); }), kInvalidCredentialKey);
}

TEST(ProtectedData, RacingProcessesShareOneKey) {
  TempDir dir;
  const fs::path key_file = dir / "race/credentials.key";
  constexpr int kChildren = 8;
  int pipes[kChildren][2];
  for (auto& p : pipes) ASSERT_EQ(::pipe(p), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the rest of the test nor its destructors.
    if (pid == 0) {
      try {
        const std::string sealed = CredentialKey::load_or_create(key_file).seal("secret", "token");
        (void)!::write(pipes[i][1], sealed.data(), sealed.size());
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(pid);
  }
  // Waiting before reading can't deadlock: a child writes 5 + 48 = 53 bytes, which fits in a pipe.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const CredentialKey key = CredentialKey::load_or_create(key_file);
  // With the children gone and the parent's write end closed first, read() returns 0 instead of
  // blocking if a pipe is empty.
  for (auto& p : pipes) {
    ::close(p[1]);
    char buf[256];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    ::close(p[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(key.open(std::string(buf, static_cast<std::size_t>(n)), "token"), "secret");
  }
  EXPECT_EQ(fs::directory_entry(key_file.parent_path()).exists(), true);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(key_file.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left";
}

TEST(ProtectedData, DefaultKeyPathLeavesTheDataDirectory) {
  {
    loomview::testing::ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(default_credential_key_path(), fs::path("/x/data/loomview/credentials.key"));
  }
  loomview::testing::ScopedEnv xdg("XDG_DATA_HOME", "relative");
  loomview::testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(default_credential_key_path(), fs::path("/home/u/.local/share/loomview/credentials.key"));
  // XDG_DATA_HOME is still relative here, so removing HOME leaves no usable folder.
  loomview::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(error_message_of([] { default_credential_key_path(); }), kNoCredentialKeyFolder);
}

}  // namespace
}  // namespace loomview::platform
