/*
 * Checks that a TLS folder ends up with exactly one identity, whoever asks first. The tests call
 * load_or_create_host_identity on temporary folders and compare both its result and the bytes on
 * disk, because an existing file has to stay as it is, good or bad. Files the function did not
 * write are put together from generated identities through bytes_json, so their layout can differ
 * from what identity_to_json writes. The last test forks real processes, since the lock has to
 * hold between processes and not just within one.
 */
#include "tests/support/error_of.h"
#include "transport/host_identity.h"

#include "common/error.h"
#include "transport/tls_config.h"
#include "transport/tls_error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace loomview::transport {
namespace {

using loomview::testing::error_chain_of;

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Writes the bytes as a JSON array with a chosen separator: 1, 2, 3 with ", " gives "[1, 2, 3]",
// and an empty vector gives "[]".
std::string bytes_json(const std::vector<std::uint8_t>& b, const char* sep = ",") {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += (i ? sep : "") + std::to_string(b[i]);
  return out + "]";
}

TEST(HostIdentity, FirstCallCreatesFolderLockAndPrivateFileThenReusesIt) {
  TempDir dir;
  // The "data" folder does not exist yet, so the call has to create the whole chain of parents.
  fs::path tls = launcher_tls_dir(dir.path() / "data");
  ::umask(022);
  // Under a umask of 022 a file created with the usual mode 0666 would come out as 0644, so the
  // 0600 checked below can only come from an explicit mode.
  SelfSignedIdentity first = load_or_create_host_identity(tls);
  EXPECT_TRUE(fs::exists(tls / "tls.lock"));
  EXPECT_EQ(fs::file_size(tls / "tls.lock"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((tls / "host-tls.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds the private key

  std::string text = read_file(tls / "host-tls.json");
  EXPECT_EQ(text, identity_to_json(first));
  EXPECT_EQ(text.rfind("{\"cert_der\":[", 0), 0u);
  EXPECT_NE(text.find("],\"key_der\":["), std::string::npos);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  SelfSignedIdentity second = load_or_create_host_identity(tls);
  EXPECT_EQ(second, first);
  EXPECT_EQ(read_file(tls / "host-tls.json"), text);
  std::set<std::string> names;
  // Listing the whole folder also catches a temporary file left behind by the write.
  for (const auto& e : fs::directory_iterator(tls)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"host-tls.json", "tls.lock"}));

  EXPECT_NE(generate_self_signed_identity().cert_der, first.cert_der);  // a fresh key every time
}

TEST(HostIdentity, ReaderAcceptsWhiteSpaceAndEitherKeyOrder) {
  TempDir dir;
  SelfSignedIdentity id = generate_self_signed_identity();
  // The separator puts white space on both sides of each comma, inside the arrays as well as
  // between the keys.
  std::string loose = "\n { \"key_der\" :\n " + bytes_json(id.key_der, " ,\n") + " ,\r\n\t\"cert_der\": " +
                      bytes_json(id.cert_der, ", ") + " }\n";
  write_file(dir / "host-tls.json", loose);
  EXPECT_EQ(load_or_create_host_identity(dir.path()), id);
  EXPECT_EQ(read_file(dir / "host-tls.json"), loose);  // never rewritten

  // Exactly at the size limit, padded with white space, still loads.
  std::string json = identity_to_json(id);
  // The limit is inclusive: 65536 bytes load here, and the first case of the next test pads the
  // same format to 65537 and is refused.
  write_file(dir / "host-tls.json", json + std::string(kMaxIdentityFileBytes - json.size(), ' '));
  EXPECT_EQ(load_or_create_host_identity(dir.path()), id);
}

TEST(HostIdentity, BadFilesAreRefusedAndLeftByteForByte) {
  SelfSignedIdentity id = generate_self_signed_identity();
  SelfSignedIdentity other = generate_self_signed_identity();
  std::string json = identity_to_json(id);
  std::string cert = bytes_json(id.cert_der);
  std::string key = bytes_json(id.key_der);
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // exact text, or a prefix ending in '*'
  };
  const Case cases[] = {
      {"oversized valid content", json + std::string(kMaxIdentityFileBytes + 1 - json.size(), ' '),
       "TLS identity file exceeds size limit"},
      {"not json", "garbage", "expected value at line 1 column 1"},
      {"third key", "{\"cert_der\":" + cert + ",\"key_der\":" + key + ",\"extra\":[]}",
       "unknown field `extra`, expected `cert_der` or `key_der`*"},
      {"repeated key", "{\"cert_der\":" + cert + ",\n\"cert_der\":" + cert + "}",
       "duplicate field `cert_der` at line 2 column 11"},
      {"missing key", "{\"cert_der\":" + cert + "}", "missing field `key_der`*"},
      {"byte out of range", "{\"cert_der\":[256],\"key_der\":[1]}",
       "invalid value: `256`, expected an integer from 0 to 255 at line 1 column 14"},
      {"negative byte", "{\"cert_der\":[-1],\"key_der\":[1]}", "invalid value: `-1`*"},
      {"fraction", "{\"cert_der\":[1.5],\"key_der\":[1]}", "invalid value: `1.5`*"},
      {"string element", "{\"cert_der\":[\"1\"],\"key_der\":[1]}", "invalid type: expected an integer*"},
      {"value not an array", "{\"cert_der\":\"AQID\",\"key_der\":[1]}", "invalid type: expected an array*"},
      {"trailing content", json + " x", "trailing characters*"},
      {"truncated", json.substr(0, json.size() / 2), "EOF while parsing a *"},
      {"foreign key", "{\"cert_der\":" + cert + ",\"key_der\":" + bytes_json(other.key_der) + "}",
       "key values mismatch"},
      {"not a certificate", "{\"cert_der\":[1,2,3],\"key_der\":" + key + "}", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "host-tls.json", c.content);
    std::string error = error_chain_of([&] { load_or_create_host_identity(dir.path()); });
    if (c.error.back() == '*') {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. For the bare "*" the prefix is empty and matches anything, so the next check is what
      // demands an error there.
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
      EXPECT_NE(error, "");
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(read_file(dir / "host-tls.json"), c.content);
    // The two entries are the identity file and the lock; a refused file leaves nothing else
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST(HostIdentity, UnreadableFolderIsAnIoError) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so the folder cannot be created.
  write_file(dir / "file", "x");
  EXPECT_EQ(error_chain_of([&] { load_or_create_host_identity(dir / "file" / "tls"); }), "Not a directory");
}

// Several processes on one fresh folder, released at the same moment, end with one certificate.
TEST(HostIdentity, ConcurrentProcessesShareOneIdentity) {
  TempDir dir;
  fs::path tls = dir / "fresh" / "tls";
  constexpr int kProcesses = 6;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      ::close(out[0]);
      // The read ends only when every copy of the write end is closed, which is why each child
      // first closes the one it inherited.
      char c;
      (void)!::read(start[0], &c, 1);  // returns when the parent closes its end
      int status = 0;
      // An exception must not carry the child on into the parent's test code, so it becomes an
      // exit status. Ending with _exit also skips the exit handlers and buffered output copied
      // from the parent.
      try {
        std::string json = identity_to_json(load_or_create_host_identity(tls));
        std::size_t done = 0;
        // A pipe may take only part of the text in one write, so the loop continues from the count
        // already written.
        while (done < json.size()) {
          ssize_t n = ::write(out[1], json.data() + done, json.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    ::close(out[1]);
    // The parent has closed its write end by now, so reading this pipe ends when the child exits,
    // and children forked later do not inherit that end.
    children.emplace_back(pid, out[0]);
  }
  ::close(start[0]);
  ::close(start[1]);

  std::set<std::string> results;
  // Each pipe is drained before its child is waited for; a child blocked on a full pipe would
  // never exit.
  for (auto [pid, fd] : children) {
    std::string json;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) json.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    results.insert(json);
  }
  // Equal texts collapse in the set, so one entry means all six processes returned the same
  // identity.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results.begin(), read_file(tls / "host-tls.json"));
  EXPECT_EQ(load_or_create_host_identity(tls), identity_from_json(*results.begin()));
}

}  // namespace
}  // namespace loomview::transport
