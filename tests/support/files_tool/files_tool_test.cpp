// The file primitives in a child process: what a receiver leaves behind when it hits the file-size
// limit or is killed, and that special files never make a sender or a listing wait.

#include "tests/support/host_e2e/host_child.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using loomview::testing::Child;
using loomview::testing::TempDir;
using loomview::testing::write_file;
using namespace std::chrono_literals;

// A missing folder counts as an empty one, so callers needn't know whether the tool got as far as
// making it. Sorted because directory_iterator gives no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The exit status; a child still running after a minute is killed (it waited on something).
int finish(Child& child) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (child.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  if (child.running()) {
    // A non-fatal failure, so that the child is still killed and waited for below.
    ADD_FAILURE() << "files_tool did not finish";
    child.kill_now();
  }
  return child.wait();
}

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool to its end and gathers both streams. The counter gives each run a name of its own
// (run0, run1, ...), as several runs share one logs folder. A non-empty via is an option for
// prlimit.
ToolRun files_tool(const TempDir& logs, std::vector<std::string> args, const std::string& via = "") {
  static int n = 0;
  std::string binary = FILES_TOOL;
  if (!via.empty()) {  // through prlimit, which then runs the tool
    // The command becomes: prlimit, via, the tool, then the tool's own arguments.
    args.insert(args.begin(), {via, FILES_TOOL});
    binary = "/usr/bin/prlimit";
  }
  Child child(binary, logs, "run" + std::to_string(n++), args);
  EXPECT_TRUE(child.started());
  const int status = finish(child);
  return {status, child.out(), child.err()};
}

TEST(FilesTool, ReceiverAtTheFileSizeLimitLeavesNothing) {
  TempDir dir;
  // 1 MiB against a limit of 200000 bytes, so the write fails partway through the file. The limit
  // holds for the child alone; the test writes this source without it.
  write_file(dir / "data.bin", std::string(1 << 20, 'x'));
  const ToolRun r = files_tool(dir, {"receive", (dir / "data.bin").string(), (dir / "in").string()}, "--fsize=200000");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: File too large\n");
  EXPECT_EQ(names_in(dir / "in"), std::vector<std::string>{});
}

TEST(FilesTool, KilledReceiverLeavesNoFinalName) {
  TempDir dir;
  write_file(dir / "data.bin", std::string(2 << 20, 'x'));
  Child child(FILES_TOOL, dir, "killed",
              {"receive", (dir / "data.bin").string(), (dir / "in").string(), "--chunk-delay-ms", "100"});
  // Killed once the part file holds some chunks.
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::uintmax_t written = 0;
  // Waits until a file in the folder holds at least 131072 bytes, so that the kill lands in the
  // middle of a transfer. A child that ends early or a minute gone by also ends the wait.
  while (written < 65'536 * 2 && child.running() && std::chrono::steady_clock::now() < until) {
    for (const auto& name : names_in(dir / "in")) {
      // The file may go or change its name between the listing and this call; with an error code
      // that round is skipped instead of throwing.
      std::error_code ec;
      const auto size = fs::file_size(dir / "in" / name, ec);
      if (!ec) written = std::max(written, size);
    }
    std::this_thread::sleep_for(10ms);
  }
  child.kill_now();
  // 137, the status for death by SIGKILL. A receiver that had already finished would show its own
  // exit status here.
  EXPECT_EQ(child.wait(), 128 + SIGKILL) << child.err();
  const auto left = names_in(dir / "in");
  // A part file may stay behind, since a killed process can't clean up, but data.bin itself must
  // not be there: that name would pass for a complete file.
  ASSERT_LE(left.size(), 1u);
  for (const auto& name : left) EXPECT_TRUE(name.starts_with(".loomview-") && name.ends_with(".part")) << name;
}

TEST(FilesTool, SpecialFilesAreRefusedOrLeftOutAtOnce) {
  TempDir dir;
  fs::create_directory(dir / "box");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. A tool that waited would be killed by finish() after a minute, which fails the test.
  ASSERT_EQ(::mkfifo((dir / "box" / "pipe").c_str(), 0600), 0);
  write_file(dir / "box" / "real.txt", "real");
  const std::string box = (dir / "box").string();

  ToolRun r = files_tool(dir, {"offer", box + "/pipe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Only regular files can be transferred\n");
  r = files_tool(dir, {"receive", box + "/pipe", (dir / "in").string()});
  EXPECT_EQ(r.err, "Error: Only regular files can be transferred\n");

  // The three ways to list a folder. The second even names the pipe as an entry to reveal, and it
  // is still left out.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"shared", box}, {"list", box, "pipe"}, {"op", box, "list"}}) {
    r = files_tool(dir, args);
    ASSERT_EQ(r.status, 0) << args[0] << r.err;
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["entries"].size(), 1u) << r.out;
    EXPECT_EQ(json["entries"][0]["name"], "real.txt");
  }
}

TEST(FilesTool, PrintsResultsAsJson) {
  TempDir dir;
  write_file(dir / "report.txt", "new");
  fs::create_directory(dir / "in");
  // The name is taken from the start, which is what the receive steps below turn on. The steps
  // build on each other, so their order matters.
  write_file(dir / "in" / "report.txt", "old");
  const std::string src = (dir / "report.txt").string();
  const std::string in = (dir / "in").string();

  ToolRun r = files_tool(dir, {"offer", src});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto offer = nlohmann::json::parse(r.out);
  EXPECT_EQ(offer["file_size"], 3);
  EXPECT_EQ(offer["total_chunks"], 1);
  EXPECT_EQ(offer["sha256_hash"], "11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437");

  // Without --browser the old file stays and the new one gets a number. The expected path is
  // canonical because the tool prints the resolved one, and the temporary folder may be reached
  // through a link.
  r = files_tool(dir, {"receive", src, in});
  EXPECT_EQ(nlohmann::json::parse(r.out)["path"], fs::canonical(in).string() + "/report (1).txt") << r.err;
  // A browser transfer takes no other name: it is refused until --replace confirms it, and then
  // overwrites "old" with "new".
  r = files_tool(dir, {"receive", src, in, "--browser"});
  EXPECT_EQ(r.err, "Error: File already exists; confirm replacement\n");
  r = files_tool(dir, {"receive", src, in, "--browser", "--replace"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["path"], fs::canonical(in).string() + "/report.txt") << r.err;
  EXPECT_EQ(loomview::testing::read_file(dir / "in" / "report.txt"), "new");

  // The target exists since the first receive above, and a rename must not overwrite it.
  r = files_tool(dir, {"op", in, "rename", "report.txt", "report (1).txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: File exists\n");
  // The folder now holds two files, so skipping one leaves a single entry and nothing more to
  // fetch.
  r = files_tool(dir, {"op", in, "list", "--offset", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto page = nlohmann::json::parse(r.out);
  EXPECT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["more"], false);
  EXPECT_EQ(page["display_path"], fs::canonical(in).string());
}

}  // namespace
