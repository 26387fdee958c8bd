// Files cross a real session: `loomview host --synthetic --tls` as a child process, and file_peer
// children as its controllers.

#include "tests/support/host_e2e/host_child.h"
#include "tests/support/file_pattern.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loomview::testing::Child;
using loomview::testing::HostChild;
using loomview::testing::sha256_of_file;
using loomview::testing::write_pattern;
using loomview::testing::read_file;
using loomview::testing::ScopedEnv;
using loomview::testing::TempDir;

// Rig exports this as LOOMVIEW_PASSWORD and also hands it to HostChild, so both uses must stay on
// the same constant.
constexpr const char* kSecret = "file-e2e-secret";
// 50 << 20 is 52,428,800 bytes. The kill tests need a transfer that is still running after its
// part file has been seen, so a much smaller size would let it finish before the kill.
constexpr std::size_t kBig = 50u << 20;

// Drops trailing newlines first, so "a\nb\n" gives "b" and not an empty string. Text without an
// inner newline comes back whole, and empty text stays empty.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

bool has_final_file(const fs::path& dir, const std::string& name) { return fs::exists(dir / name); }

// Returns bare file names, not paths, from the top level of dir, in whatever order the directory
// yields them. The callers therefore compare just the count or an empty list. A missing dir
// throws, which is why Rig creates its folders up front.
std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".loomview-") && name.ends_with(".part")) out.push_back(name);
  }
  return out;
}

// Waits until a receiver has made its part file in dir (the transfer is under way).
bool wait_for_part_file(const fs::path& dir) {
  // 1200 rounds of 25 ms give the receiver about 30 seconds before the wait gives up.
  for (int i = 0; i < 1200; ++i) {
    if (!part_files(dir).empty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Members initialise in this order, so work has to stay ahead of the paths built from it. The
// password variable is set for as long as the Rig lives. Tests declare the Rig before their hosts
// and peers, so the child handles are destroyed before the folders and the variable they rely on.
struct Rig {
  TempDir work;
  fs::path shared = work / "S";
  fs::path received = work / "R";
  fs::path downloads = work / "D";
  ScopedEnv password{"LOOMVIEW_PASSWORD", std::string(kSecret)};

  Rig() {
    fs::create_directories(shared);
    fs::create_directories(received);
    fs::create_directories(downloads);
  }
  // Reports a host that did not start with EXPECT, because a function that returns a value cannot
  // use ASSERT. Each test therefore asserts ready() again before it goes on.
  std::unique_ptr<HostChild> host(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--share-dir", shared.string(), "--receive-dir", received.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto h = std::make_unique<HostChild>(LOOMVIEW_BINARY, true, kSecret, args);
    EXPECT_TRUE(h->ready()) << h->problem;
    return h;
  }
  // Needs a ready host, since the host's address and certificate go on the command line. Every
  // peer receives into downloads, also when it just sends, and what carries the actual command.
  std::unique_ptr<Child> peer(const HostChild& h, const std::string& name, std::vector<std::string> what) {
    std::vector<std::string> args{"--connect", h.address, "--trust-cert", h.cert, "--receive-dir", downloads.string()};
    args.insert(args.end(), what.begin(), what.end());
    return std::make_unique<Child>(FILE_PEER_BINARY, work, name, args);
  }
};

TEST(FileTransferE2e, SmallFilesBothWays) {
  Rig rig;
  auto host = rig.host();
  ASSERT_TRUE(host->ready());
  int n = 0;
  // An empty file, and one of 65,537 bytes, which is one byte more than 64 KiB.
  for (const std::size_t size : {std::size_t{0}, std::size_t{65'537}}) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    write_pattern(rig.work / name, size, 1);
    // The shared file has the same name as the upload but is written with another pattern number.
    // The upload lands in received, so the two directions do not overwrite each other's source.
    write_pattern(rig.shared / name, size, 2);
    // n is raised here and reused below, so the peers of one round are named up1 and down1, those
    // of the next up2 and down2.
    auto up = rig.peer(*host, "up" + std::to_string(++n), {"--send", (rig.work / name).string()});
    EXPECT_EQ(up->wait(), 0) << up->out() << up->err();
    EXPECT_EQ(last_line(up->out()), "Sent " + name + " \u2014 SHA-256 verified");
    EXPECT_EQ(read_file(rig.received / name), read_file(rig.work / name));
    auto down = rig.peer(*host, "down" + std::to_string(n), {"--request", name});
    EXPECT_EQ(down->wait(), 0) << down->out() << down->err();
    // The peer prints the resolved folder, so the expected text is built from the canonical path
    // and still matches if the temporary directory is reached through a link.
    EXPECT_EQ(last_line(down->out()),
              "Saved " + (fs::canonical(rig.downloads) / name).string() + " \u2014 SHA-256 verified");
    EXPECT_EQ(read_file(rig.downloads / name), read_file(rig.shared / name));
  }
}

// Each side is killed in the middle of a transfer; the other side keeps nothing of it, and the next
// transfer of the same file goes through whole.
TEST(FileTransferE2e, FiftyMibEachWayAcrossAKilledHostAndAKilledPeer) {
  Rig rig;
  write_pattern(rig.work / "up.bin", kBig, 3);
  write_pattern(rig.shared / "down.bin", kBig, 4);
  {
    auto host = rig.host();
    ASSERT_TRUE(host->ready());
    auto up = rig.peer(*host, "up-killed", {"--send", (rig.work / "up.bin").string()});
    ASSERT_TRUE(up->wait_for_output("Sending up.bin")) << up->out() << up->err();
    // The output line shows that the sender began, and the part file that the host has something
    // on disk. Killing before the second point could leave no leftover, and the count below
    // expects exactly one.
    ASSERT_TRUE(wait_for_part_file(rig.received));
    host->child->kill_now();
    EXPECT_EQ(up->wait(), 1) << up->out();
    EXPECT_EQ(last_line(up->out()), "Connection lost. Reconnect and reopen File Transfer. Partial files are removed.");
    EXPECT_FALSE(has_final_file(rig.received, "up.bin"));
    // The killed host could not remove its part file.
    EXPECT_EQ(part_files(rig.received).size(), 1u);
  }
  {
    // A fresh host on the same received folder, which still holds the part file of the killed one.
    auto host = rig.host();
    ASSERT_TRUE(host->ready());
    auto up = rig.peer(*host, "up", {"--send", (rig.work / "up.bin").string()});
    EXPECT_EQ(up->wait(), 0) << up->out() << up->err();
    EXPECT_EQ(last_line(up->out()), "Sent up.bin \u2014 SHA-256 verified");
    EXPECT_EQ(sha256_of_file(rig.received / "up.bin"), sha256_of_file(rig.work / "up.bin"));
    // The next transfer into the folder removed the leftover.
    EXPECT_EQ(part_files(rig.received), std::vector<std::string>{});

    auto killed = rig.peer(*host, "down-killed", {"--request", "down.bin"});
    ASSERT_TRUE(killed->wait_for_output("Receiving down.bin")) << killed->out() << killed->err();
    ASSERT_TRUE(wait_for_part_file(rig.downloads));
    killed->kill_now();
    // Waits until the killed peer is gone before its folder is examined. The exit code is not
    // checked, because the process was ended by a signal.
    killed->wait();
    EXPECT_FALSE(has_final_file(rig.downloads, "down.bin"));
    EXPECT_EQ(part_files(rig.downloads).size(), 1u);
    // Goes to the host that was serving the killed peer, so this also shows that losing a
    // controller in mid-transfer does not stop it from serving the next one.
    auto down = rig.peer(*host, "down", {"--request", "down.bin"});
    EXPECT_EQ(down->wait(), 0) << down->out() << down->err();
    EXPECT_EQ(sha256_of_file(rig.downloads / "down.bin"), sha256_of_file(rig.shared / "down.bin"));
    EXPECT_EQ(part_files(rig.downloads), std::vector<std::string>{});
  }
}

// Two hosts receive into one folder at once: the second transfer's sweep finds the first one's
// part file held and leaves it, and both files arrive whole.
TEST(FileTransferE2e, TwoReceiversInOneFolderKeepEachOthersPartFiles) {
  Rig rig;
  write_pattern(rig.work / "one.bin", kBig, 7);
  write_pattern(rig.work / "two.bin", 100'000, 8);
  // Both hosts come from one Rig and so share its received folder.
  auto first_host = rig.host();
  auto second_host = rig.host();
  ASSERT_TRUE(first_host->ready() && second_host->ready());
  auto one = rig.peer(*first_host, "one", {"--send", (rig.work / "one.bin").string()});
  // Nothing has been sent to the second host yet, so a part file seen here belongs to one.bin.
  // Starting two earlier would lose that certainty.
  ASSERT_TRUE(wait_for_part_file(rig.received)) << one->out() << one->err();
  auto two = rig.peer(*second_host, "two", {"--send", (rig.work / "two.bin").string()});
  EXPECT_EQ(two->wait(), 0) << two->out() << two->err();
  EXPECT_EQ(one->wait(), 0) << one->out() << one->err();
  EXPECT_EQ(last_line(one->out()), "Sent one.bin \u2014 SHA-256 verified");
  EXPECT_EQ(sha256_of_file(rig.received / "one.bin"), sha256_of_file(rig.work / "one.bin"));
  EXPECT_EQ(sha256_of_file(rig.received / "two.bin"), sha256_of_file(rig.work / "two.bin"));
  EXPECT_EQ(part_files(rig.received), std::vector<std::string>{});
}

TEST(FileTransferE2e, AHostWithoutTheGrantRefusesAControllerThatIgnoresIt) {
  for (const char* option : {"--disable-file-transfer", "--view-only"}) {
    SCOPED_TRACE(option);
    // A new Rig for each option gives empty folders, which the is_empty checks below depend on.
    Rig rig;
    auto host = rig.host({option});
    ASSERT_TRUE(host->ready());
    write_pattern(rig.work / "x.bin", 10, 5);
    write_pattern(rig.shared / "s.bin", 10, 6);
    // With --ignore-grant the peer sends its request anyway, so the refusal has to come from the
    // host. That is why the line starts with "Peer cancelled", unlike the controller's own refusal
    // further down.
    auto up = rig.peer(*host, "up", {"--ignore-grant", "--send", (rig.work / "x.bin").string()});
    EXPECT_EQ(up->wait(), 1);
    EXPECT_EQ(last_line(up->out()), "Peer cancelled: File transfer is disabled");
    auto down = rig.peer(*host, "down", {"--ignore-grant", "--request", "s.bin"});
    EXPECT_EQ(down->wait(), 1);
    EXPECT_EQ(last_line(down->out()), "Peer cancelled: File transfer is disabled");
    // An empty folder rules out a leftover part file as well as a finished file.
    EXPECT_TRUE(fs::is_empty(rig.received));
    EXPECT_TRUE(fs::is_empty(rig.downloads));
    // Without the switch held on, the controller refuses by itself.
    auto polite = rig.peer(*host, "polite", {"--send", (rig.work / "x.bin").string()});
    EXPECT_EQ(polite->wait(), 1);
    EXPECT_EQ(last_line(polite->out()), "File transfer failed: File transfer is disabled");
  }
}

}  // namespace
