/*
 * Tests the identity file through load_identity, in this process and in child processes. Apart
 * from the creation tests, each case writes the file by hand, loads it and compares the bytes
 * afterwards, because reading must leave the file alone whether it succeeds or fails. Failures are
 * compared as whole error chains, including the byte positions given by the JSON reader.
 */
#include "store/identity.h"

#include "tests/support/error_of.h"
#include "tests/support/store_child/store_child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace loomview::store {
namespace {

using testing::error_chain_of;
using testing::read_file;
using testing::StoreChild;
using testing::TempDir;

namespace fs = std::filesystem;

// Makes the config folder first, since these tests write the file before load_identity has had a
// chance to create it.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, text);
}

// 26 zeros and their check symbol, the simplest valid ID.
const std::string kId = std::string(26, '0') + "0";

TEST(Identity, CreatedOnceThenReadBack) {
  TempDir dir;
  // Neither folder exists yet, so the load has to create the parents too.
  const fs::path data = dir / "deep" / "Loomview";
  const Identity first = load_identity(data);
  EXPECT_EQ(first.schema_version, 1u);
  EXPECT_EQ(first.device_id.text().size(), 27u);
  EXPECT_TRUE(fs::exists(data / "config" / "identity.lock"));
  EXPECT_EQ(read_file(data / "config" / "identity.json"),
            "{\n  \"schemaVersion\": 1,\n  \"deviceId\": \"" + first.device_id.text() + "\"\n}\n");
  // The second load must find the file; generating again would give a different random ID.
  EXPECT_EQ(load_identity(data).device_id, first.device_id);
  // Only the identity and its lock: no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "config"), fs::directory_iterator()), 2);
}

TEST(Identity, AcceptsEveryFormOfTheRecordWithoutRewritingIt) {
  struct Case {
    std::string text;
    std::string id;
  };
  // Covers keys in the other order, dashes, blanks, a Remote ID, lower case and the array form.
  // The expected ID is normalised while the file keeps the text it had.
  const Case cases[] = {
      {R"({"deviceId":"00000-00000-00000-00000-00000-00","schemaVersion":1})", kId},
      {"{\"schemaVersion\":1,\"deviceId\":\"123 456 789\"}", "123456789"},
      {"[1,\"7zzzzzzzzzzzzzzzzzzzzzzzzz*\"]", "7" + std::string(25, 'Z') + "*"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "config" / "identity.json", c.text);
    EXPECT_EQ(load_identity(dir.path()).device_id.text(), c.id) << c.text;
    EXPECT_EQ(read_file(dir / "config" / "identity.json"), c.text);
  }
  TempDir dir;
  std::string exact = "{\"schemaVersion\":1,\"deviceId\":\"" + kId + "\"}";
  // Trailing blanks bring the file to exactly 4096 bytes, the largest size still accepted.
  exact += std::string(4096 - exact.size(), ' ');
  write_file(dir / "config" / "identity.json", exact);
  EXPECT_EQ(load_identity(dir.path()).device_id.text(), kId);
}

TEST(Identity, BadFilesFailWithTheirTextsAndKeepTheirBytes) {
  const std::string corrupt(kIdentityCorrupt);
  std::string too_large = "{\"schemaVersion\":1,\"deviceId\":\"" + kId + "\"}";
  // One byte over the limit. The record itself is valid, so only the size can make it fail.
  too_large += std::string(4097 - too_large.size(), ' ');
  struct Case {
    std::string text;
    std::string chain;
  };
  // Positions count from 0. In the usual record the version value stands at byte 17, the opening
  // quote of the ID at 30, and a third key at 60. The size and version messages stand alone, while
  // parse errors follow the corrupt text.
  const Case cases[] = {
      {too_large, std::string(kIdentityTooLarge)},
      {"", corrupt + ": unexpected end of JSON input at byte 0"},
      {"null", corrupt + ": invalid type: null, expected struct Identity at $ (byte 0)"},
      {"{\"schemaVersion\":1,\"deviceId\":\"" + kId + "\",\"other\":1}",
       corrupt + ": unknown field, expected `schemaVersion` or `deviceId` at $ (byte 60)"},
      {"{\"schemaVersion\":1,\"deviceId\":\"" + kId + "\",\"deviceId\":\"" + kId + "\"}",
       corrupt + ": duplicate field `deviceId` at $ (byte 60)"},
      {"{\"schemaVersion\":1}", corrupt + ": missing field `deviceId` at $ (byte 0)"},
      {"{\"schemaVersion\":-1,\"deviceId\":\"" + kId + "\"}",
       corrupt + ": integer out of range, expected 0 to 4294967295 at $.schemaVersion (byte 17)"},
      {"[1,\"" + kId + "\",3]", corrupt + ": trailing characters at $[2] (byte 33)"},
      {"{\"schemaVersion\":1,\"deviceId\":\"" + std::string(26, '0') + "1\"}",
       corrupt + ": Device ID checksum does not match at $.deviceId (byte 30)"},
      {"{\"schemaVersion\":2,\"deviceId\":\"" + kId + "\"}", std::string(kIdentityUnsupported)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "config" / "identity.json";
    write_file(file, c.text);
    EXPECT_EQ(error_chain_of([&] { load_identity(dir.path()); }), c.chain) << c.text;
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(Identity, ProcessesStartingTogetherShareOneId) {
  TempDir dir;
  std::vector<std::unique_ptr<StoreChild>> children;
  // All eight are started before the first wait, so they can meet at the lock while no identity
  // exists.
  for (int i = 0; i < 8; ++i) children.push_back(std::make_unique<StoreChild>(std::vector<std::string>{dir.path().string(), "identity"}));
  std::set<std::string> ids;
  for (auto& child : children) {
    const auto r = child->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    ids.insert(r.out);
  }
  // A set keeps equal outputs once, so one entry means that all eight children printed the same
  // ID.
  ASSERT_EQ(ids.size(), 1u);
  // The file left behind must hold that same ID, which the child prints with a line feed.
  EXPECT_EQ(*ids.begin(), load_identity(dir.path()).device_id.text() + "\n");

  // A bad file fails the child with the error chain and leaves the file as it was.
  write_file(dir / "config" / "identity.json", "null");
  const auto r = testing::run_store_child({dir.path().string(), "identity"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(kIdentityCorrupt) + ": invalid type: null, expected struct Identity at $ (byte 0)\n");
  EXPECT_EQ(read_file(dir / "config" / "identity.json"), "null");
}

}  // namespace
}  // namespace loomview::store
