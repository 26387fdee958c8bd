// The File Transfer engine across a real session: `loomview host --synthetic --tls` as the host,
// `file_peer --file-manager` as the controller with its stand-in window logging the session URL, and
// the engine and runner threads of this process driving that URL the way the window would.

#include "file_window/file_manager_client.h"
#include "file_window/transfer_engine.h"
#include "tests/support/file_pattern.h"
#include "tests/support/file_peer/file_manager_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loomview::file_window::TransferState;
using loomview::testing::sha256_of_file;
using loomview::testing::write_pattern;
using nlohmann::json;

constexpr const char* kSecret = "transfer-engine-e2e-secret";
// Moderate for CI; bench/file_window_transfer.sh moves 200 MiB.
constexpr std::size_t kBig = 32u << 20;
// Limits each wait on its own, including a whole copy of the big file and the shutdown in the
// destructor. It is not a limit for the test as a whole.
constexpr auto kWait = 240s;

// Relative path of every entry under the root to its SHA-256, or "folder".
std::map<std::string, std::string> tree_digest(const fs::path& root) {
  // Keys are relative to the root, so trees under different roots compare equal when their
  // contents match. Comparing the maps also reveals missing, extra and renamed entries.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "folder" : sha256_of_file(e.path());
  }
  return out;
}

// 200 files in nested folders, some empty, with names in several scripts, and one empty folder.
void write_tree(const fs::path& root) {
  // 8 folders with 5 levels and 5 stems each give the 200 files. The names mix multi-byte scripts,
  // emoji, a combining accent and a ligature, so a copy that normalises or re-encodes names
  // changes the keys of tree_digest.
  const std::vector<std::string> folders = {"Ünïcødé 😀", "İstanbul ß", "σοφός ς", "עברית ملف", "e\u0301 combining",
                                            "日本語 フォルダ", "\uFFFD replaced", "plain"};
  const std::vector<std::string> stems = {"report", "Ωmega", "naïve café", "🙂 smile", "ﬁ ligature"};
  unsigned n = 0;
  for (const auto& folder : folders) {
    for (int sub = 0; sub < 5; ++sub) {
      const fs::path dir = root / folder / ("level " + std::to_string(sub)) / "deeper";
      fs::create_directories(dir);
      for (const auto& stem : stems) {
        // Every tenth file is empty, which makes 20 of them. The others get between 1 and 70,000
        // bytes: n = 1 gives 7,920, and n = 9 gives 1 + 71,271 % 70,000 = 1,272.
        const std::size_t size = n % 10 == 0 ? 0 : 1 + (n * 7919) % 70000;
        write_pattern(dir / (stem + " " + std::to_string(n) + ".bin"), size, n);
        ++n;
      }
    }
  }
  ASSERT_EQ(n, 200u);
  // Holds no file, so a copy that creates folders just for the files inside them would lose it.
  // tree_digest lists folders too and would show that.
  fs::create_directories(root / "empty folder");
}

// Drives the engine as a window does: actions are queued, and their effect is seen by polling
// snapshots. Pane 0 is the local side and pane 1 the host. The base class is constructed first and
// provides work, which the folder paths here are built from.
struct Rig : loomview::testing::FileManagerSession {
  fs::path received = work / "R";
  fs::path local = work / "L";
  fs::path back = work / "B";
  loomview::file_window::TransferEngineHandle engine;

  Rig() : FileManagerSession(kSecret) {
    for (const auto& d : {received, local, back}) fs::create_directories(d);
  }

  ~Rig() {
    // A start that failed before the engine was created leaves nothing to shut down.
    if (!engine.state) return;
    // Copied out before the handle is cleared, because the wait at the end still needs it.
    auto threads = engine.threads;
    engine = {};
    if (peer) peer->close_stdin();  // a closed session fails a running copy, so the threads end
    EXPECT_TRUE(threads->wait_all_ended(kWait));
  }

  void start() {
    FileManagerSession::start({"--receive-dir", received.string()}, local);
    // A fatal failure in the base start returns from that function alone. Without this check the
    // engine would be started on the URL of a session that did not come up.
    if (::testing::Test::HasFatalFailure()) return;
    engine = loomview::file_window::start_transfer_worker(loomview::file_window::parse_file_session_url(url));
    // Pane 1 has finished its first host listing once its generation has left 0 and it is no
    // longer loading. Checking loading alone could pass before the listing has begun.
    ASSERT_TRUE(wait([](const TransferState& s) { return s.panes[1].generation > 0 && !s.panes[1].loading; }))
        << snap().status;
    ASSERT_EQ(snap().status, loomview::file_window::kStatusReady);
  }

  TransferState snap() const { return loomview::file_window::snapshot_transfer_state(engine); }
  void act(const json& action) { loomview::file_window::queue_transfer_action(engine, action); }

  // Takes a new snapshot about every 10 ms and returns false on timeout, so that the caller can
  // report the engine's status. done may also store what it saw, as copy does.
  bool wait(const std::function<bool(const TransferState&)>& done) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (done(snap())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void browse(std::size_t pane, const std::string& path) {
    // Read before the action is queued. The wait then needs a higher generation, so the listing
    // already in the pane cannot pass for the new one.
    const auto before = snap().panes[pane].generation;
    act({{"action", "browse"}, {"side", pane}, {"path", path}});
    ASSERT_TRUE(wait([&](const TransferState& s) { return s.panes[pane].generation > before && !s.panes[pane].loading; }));
    ASSERT_EQ(snap().panes[pane].error, "") << path;
  }

  // Selects the named entries of a pane, copies them to the other pane's folder and waits for the job.
  loomview::file_window::TransferJob copy(std::size_t pane, const std::vector<std::string>& names) {
    // The indices refer to the entries of this one snapshot, and its generation is sent with them.
    // Taking a second snapshot for either could pair indices with a different listing.
    auto s = snap();
    json indices = json::array();
    for (std::size_t i = 0; i < s.panes[pane].entries->size(); ++i) {
      if (std::find(names.begin(), names.end(), (*s.panes[pane].entries)[i].name) != names.end()) indices.push_back(i);
    }
    EXPECT_EQ(indices.size(), names.size());
    act({{"action", "select"}, {"side", pane}, {"generation", s.panes[pane].generation}, {"indices", indices}});
    // The number of jobs before the copy. On the second copy of a test the last job is the
    // finished first one, and without the count the wait would return that one at once.
    const auto jobs = s.jobs.size();
    act({{"action", "copy"}, {"side", pane}});
    loomview::file_window::TransferJob out;
    EXPECT_TRUE(wait([&](const TransferState& now) {
      if (now.jobs.size() <= jobs || loomview::file_window::is_active_job_state(now.jobs.back().state)) return false;
      out = now.jobs.back();
      return true;
    })) << snap().status;
    return out;
  }
};

TEST(TransferEngineE2e, CopiesATreeAndALargeFileToTheHostAndBackUnchanged) {
  Rig rig;
  write_tree(rig.local / "tree");
  write_pattern(rig.local / "big.bin", kBig, 42);
  // Digests are taken from the sources before the session starts, so both directions are compared
  // with the original data.
  const auto tree = tree_digest(rig.local / "tree");
  const auto big = sha256_of_file(rig.local / "big.bin");
  rig.start();

  rig.browse(0, rig.local.string());
  rig.browse(1, "Received");
  const auto up = rig.copy(0, {"big.bin", "tree"});
  EXPECT_EQ(up.state, "Completed") << up.message;
  EXPECT_EQ(up.message, "Copy finished; 0 items skipped");
  EXPECT_EQ(tree_digest(rig.received / "tree"), tree);
  EXPECT_EQ(sha256_of_file(rig.received / "big.bin"), big);

  // The way back goes to a separate empty folder, so the files compared there must have come from
  // the host and not from the first copy's source.
  rig.browse(0, rig.back.string());
  // Browsed again because copy looks names up in the pane's entries, and the listing opened
  // earlier was requested before the upload.
  rig.browse(1, "Received");
  const auto down = rig.copy(1, {"big.bin", "tree"});
  EXPECT_EQ(down.state, "Completed") << down.message;
  EXPECT_EQ(down.message, "Copy finished; 0 items skipped");
  EXPECT_EQ(tree_digest(rig.back / "tree"), tree);
  EXPECT_EQ(sha256_of_file(rig.back / "big.bin"), big);
}

}  // namespace
