// Remote browsing and file operations against `loomview host --synthetic --tls --share-dir S
// --receive-dir R` children, with and without --restrict-file-navigation, driven through
// file_peer's file-manager actions. O is a folder outside S and R; S/l links to O and S/f to a file
// in O. Every refusal leaves every folder of the rig as it was, byte for byte.

#include "tests/support/host_e2e/host_child.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using loomview::testing::Child;
using loomview::testing::HostChild;
using loomview::testing::read_file;
using loomview::testing::ScopedEnv;
using loomview::testing::TempDir;
using loomview::testing::write_file;
using nlohmann::json;

constexpr const char* kSecret = "browse-e2e-secret";
// The expected refusal for a folder text that does not lie under one of the two roots, spelled as
// the host spells them.
const std::string kChooseRoot = "Choose Shared or Received on the host";

// What one action gave: its reply, and the status that followed a revision or generation.
struct Outcome {
  json reply;
  // Stays null when the reply was complete in itself and no status line followed.
  json status;
};

// The text a refusal shows the user; empty when the action was served.
std::string refusal(const Outcome& o) {
  // An error in the reply itself comes first. Otherwise a generation points to the error of the
  // remote pane and a revision to the outcome of a transfer.
  if (o.reply.contains("error")) return o.reply.at("error").get<std::string>();
  if (o.status.is_null()) return "";
  if (o.reply.contains("generation")) return o.status.at("remote").at("error").get<std::string>();
  if (o.reply.contains("revision")) {
    if (o.status.at("outcome") == "completed") return "";
    std::string text = o.status.at("status").get<std::string>();
    // Removes the prefix that tells which side gave up, so a row needs just the reason: "Peer
    // cancelled: Invalid filename" becomes "Invalid filename".
    for (const std::string_view prefix : {"Peer cancelled: ", "File transfer failed: "}) {
      if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return text;
  }
  return "";
}

// Every name below root with its kind and contents (links by their target), not following links.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    // Purely lexical on purpose. fs::relative resolves links first and would turn the entry S/l
    // into a path to O.
    const std::string key = p.lexically_relative(root).string();
    // Has to come before is_directory, which follows links and would record S/l as an ordinary
    // folder.
    if (it->is_symlink()) {
      out[key] = "link " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[key] = "folder";
    } else {
      // The contents are part of the value, so a file changed in place shows up even if its name
      // and size stay the same.
      out[key] = "file " + read_file(p);
    }
  }
  return out;
}

// Each Rig builds the whole set of folders anew. host starts a host on S and R, run sends it a
// list of actions through one peer, and everything captures the folders before and after for
// comparison.
struct Rig {
  TempDir work;
  fs::path shared = work / "S";
  fs::path received = work / "R";
  fs::path outside = work / "O";
  fs::path local = work / "L";  // the controller's folder
  ScopedEnv password{"LOOMVIEW_PASSWORD", std::string(kSecret)};

  Rig() {
    fs::create_directories(shared / "a");
    fs::create_directories(received);
    fs::create_directories(outside / "sub");
    fs::create_directories(local);
    write_file(outside / "o.txt", "outside");
    write_file(shared / "plain.txt", "plain");
    // The same name as the file in O but other contents, so an action on o.txt that reaches the
    // wrong folder can be told apart.
    write_file(shared / "o.txt", "shared o");
    write_file(local / "up.txt", "upload");
    fs::create_directory_symlink(outside, shared / "l");
    fs::create_symlink(outside / "o.txt", shared / "f");
  }
  std::unique_ptr<HostChild> host(bool restrict) {
    std::vector<std::string> args{"--share-dir", shared.string(), "--receive-dir", received.string()};
    if (restrict) args.push_back("--restrict-file-navigation");
    auto h = std::make_unique<HostChild>(LOOMVIEW_BINARY, true, kSecret, args);
    EXPECT_TRUE(h->ready()) << h->problem;
    return h;
  }
  // Runs all actions in one peer process, in the order given, and returns one Outcome per action.
  // The peer exits with 0 even when actions are refused, so refusals are found in the output and
  // not in the exit code.
  std::vector<Outcome> run(const HostChild& h, const std::string& name, const std::vector<json>& actions) {
    std::vector<std::string> args{"--connect", h.address, "--trust-cert", h.cert, "--receive-dir", local.string()};
    for (const auto& a : actions) {
      args.push_back("--action");
      args.push_back(a.dump());
    }
    Child peer(FILE_PEER_BINARY, work, name, args);
    EXPECT_EQ(peer.wait(), 0) << peer.err();
    std::istringstream lines(peer.out());
    std::vector<Outcome> out;
    std::string line;
    // Stops when the output runs out. The size check after the loop then reports the shortfall
    // together with what the peer printed.
    for (std::size_t i = 0; i < actions.size() && std::getline(lines, line); ++i) {
      Outcome o{json::parse(line), nullptr};
      // A reply with revision or generation as its sole key is a receipt, and a status line
      // follows it. Reading such a line after any other reply would shift the results of all later
      // actions.
      const bool receipt = o.reply.size() == 1 && (o.reply.contains("revision") || o.reply.contains("generation"));
      if (receipt && std::getline(lines, line)) {
        o.status = json::parse(line);
      }
      out.push_back(std::move(o));
    }
    EXPECT_EQ(out.size(), actions.size()) << peer.out() << peer.err();
    return out;
  }
  // The rig's folders, not the peers' output beside them.
  std::map<std::string, std::string> everything() {
    std::map<std::string, std::string> all;
    for (const auto& folder : {shared, received, outside, local}) {
      // The folder's name goes in front, because S/o.txt and O/o.txt would otherwise share one
      // key.
      for (auto& [key, value] : snapshot(folder)) all[folder.filename().string() + "/" + key] = value;
    }
    return all;
  }
};

// The actions that take a host folder, each named, for one folder text.
std::vector<std::pair<std::string, json>> folder_actions(const std::string& dir, const Rig& rig) {
  // Builds a remote operation on dir. The target stays empty except for rename, which needs a
  // second name.
  auto op = [&](const char* operation, const char* name, const char* target = "") {
    return json{{"action", "operation"}, {"remote", true}, {"operation", operation}, {"directory", dir},
                {"name", name}, {"target", target}};
  };
  return {
      {"browse", {{"action", "browse"}, {"path", dir}}},
      {"list", op("list", "")},
      {"info", op("info", "o.txt")},
      {"mkdir", op("mkdir", "made")},
      {"rename", op("rename", "o.txt", "renamed.txt")},
      {"delete", op("delete", "o.txt")},
      {"download", {{"action", "download"}, {"name", "o.txt"}, {"directory", dir}, {"path", rig.local.string()}}},
      {"upload",
       {{"action", "copy"}, {"name", "up.txt"}, {"target", "up.txt"}, {"directory", dir}, {"path", rig.local.string()}}},
  };
}

// One row of the refusal table: what labels a failure, and text is the exact refusal expected, or
// empty when the action must be served.
struct Expected {
  std::string what;
  json action;
  std::string text;
};

// Collects all rows first, runs them in one peer and matches outcome i to row i. The restricted
// round ends with the refusals and capabilities, while the unrestricted one goes on to use O for
// real.
TEST(RemoteBrowsingE2e, EscapeTableUnderBothRules) {
  for (const bool restrict : {true, false}) {
    SCOPED_TRACE(restrict ? "restricted" : "unrestricted");
    Rig rig;
    const std::string o = rig.outside.string();
    std::vector<Expected> rows;
    // Expands one folder text into eight rows, one for each action that takes a folder, all
    // expecting the same refusal.
    auto every = [&](const std::string& dir, const std::string& text) {
      for (auto& [what, action] : folder_actions(dir, rig)) rows.push_back({dir + " " + what, action, text});
    };
    every("Received/../x", "Invalid filename");
    // The doubled slash leaves an empty name between a and b, which breaks the lower limit of one
    // byte.
    every("Shared/a//b", "Filename must contain 1\u2013200 UTF-8 bytes");
    every("Shared/l", "Only real directories can be browsed");
    // Root names are case-sensitive, so "received" is not the root "Received". This holds under
    // both rules.
    every("received/x", kChooseRoot);
    // A restricted host turns the absolute path down before it looks at the "..", so the two rules
    // give different texts.
    every(o + "/..", restrict ? kChooseRoot : "Parent traversal is not accepted; navigate with Up");
    // The NUL is added as a one-character string, because appending the literal "\0" would add
    // nothing.
    every(o + std::string(1, '\0'), restrict ? kChooseRoot : "Invalid directory path");
    // Without the restriction O is a permitted folder, so it has no refusal row there and is
    // exercised at the end of the loop.
    if (restrict) every(o, kChooseRoot);
    // The length of 3 keeps the NUL and the b after it. Without it the string would end at "a", a
    // valid name.
    for (const std::string& bad : {std::string("a/b"), std::string("a\0b", 3)}) {
      const std::string text = "Filename contains a path or invalid characters";
      auto op = [&](const char* operation, const std::string& name, const std::string& target) {
        return json{{"action", "operation"}, {"remote", true}, {"operation", operation}, {"directory", "Shared"},
                    {"name", name}, {"target", target}};
      };
      rows.push_back({"info", op("info", bad, ""), text});
      rows.push_back({"mkdir", op("mkdir", bad, ""), text});
      rows.push_back({"delete", op("delete", bad, ""), text});
      // rename takes two names, so the bad one is tried once as the source and once as the target.
      rows.push_back({"rename from", op("rename", bad, "t"), text});
      rows.push_back({"rename to", op("rename", "plain.txt", bad), text});
      rows.push_back({"download",
                      {{"action", "download"}, {"name", bad}, {"directory", "Shared"}, {"path", rig.local.string()}},
                      text});
      rows.push_back({"upload",
                      {{"action", "copy"}, {"name", "up.txt"}, {"target", bad}, {"directory", "Shared"},
                       {"path", rig.local.string()}},
                      text});
    }
    const std::string link = "Symbolic links and reparse points are not supported";
    // Here the folder is fine and the entry f itself is the link. These operations must not act on
    // it, let alone on the file in O behind it.
    for (const char* operation : {"info", "rename", "delete"}) {
      rows.push_back({std::string("link ") + operation,
                      {{"action", "operation"}, {"remote", true}, {"operation", operation}, {"directory", "Shared"},
                       {"name", "f"}, {"target", "g"}},
                      link});
    }
    rows.push_back({"link download",
                    {{"action", "download"}, {"name", "f"}, {"directory", "Shared"}, {"path", rig.local.string()}},
                    "Reparse points are not shared"});
    // Allowing replacement must not open a way through the link: writing to f would overwrite
    // O/o.txt.
    for (const bool replace : {false, true}) {
      rows.push_back({"link upload",
                      {{"action", "copy"}, {"name", "up.txt"}, {"target", "f"}, {"directory", "Shared"},
                       {"path", rig.local.string()}, {"replace", replace}},
                      "Destination is not a regular file"});
    }
    // Capabilities and the roots, under this rule.
    rows.push_back({"roots", {{"action", "operation"}, {"remote", true}, {"operation", "list"}, {"directory", ""}}, ""});
    // This row and the one before it must stay last, in this order, because their replies are
    // picked by position below.
    rows.push_back({"capabilities", {{"action", "operation"}, {"remote", true}, {"operation", "capabilities"}}, ""});

    auto host = rig.host(restrict);
    ASSERT_TRUE(host->ready());
    // Taken once the host is ready, so whatever its start might change in the folders is not
    // blamed on the refused actions.
    const auto before = rig.everything();
    std::vector<json> actions;
    for (const auto& r : rows) actions.push_back(r.action);
    const auto outcomes = rig.run(*host, "refusals", actions);
    // Fatal, because the loop below indexes outcomes by row.
    ASSERT_EQ(outcomes.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(refusal(outcomes[i]), rows[i].text) << rows[i].what << ": " << outcomes[i].reply << " " << outcomes[i].status;
    }
    // Covers the controller's folder too, so a refused download must not leave a file in L either.
    EXPECT_EQ(rig.everything(), before);

    const json roots = outcomes[rows.size() - 2].reply;
    EXPECT_EQ(roots.at("path"), "Host locations");
    // The roots come sorted by name, with size and modification time reported as 0.
    EXPECT_EQ(roots.at("entries"), (json{{{"directory", true}, {"modified", 0}, {"name", "Received"}, {"size", 0}},
                                         {{"directory", true}, {"modified", 0}, {"name", "Shared"}, {"size", 0}}}));
    const json caps = outcomes.back().reply;
    EXPECT_EQ(caps.at("path"), "explorer-v1");
    EXPECT_TRUE(caps.at("supports_pause").get<bool>());
    // The capabilities follow the rule: a restricted host offers no native paths and leaves the
    // roots and the home folder empty, while an unrestricted one fills them in.
    EXPECT_EQ(caps.at("native_paths").get<bool>(), !restrict);
    EXPECT_EQ(caps.at("roots").empty(), restrict);
    EXPECT_EQ(caps.at("home").get<std::string>().empty(), restrict);
    EXPECT_FALSE(caps.at("user").get<std::string>().empty());

    if (restrict) continue;
    // Unrestricted, O itself is served for every operation.
    auto op = [&](const char* operation, const char* name, const char* target = "") {
      return json{{"action", "operation"}, {"remote", true}, {"operation", operation}, {"directory", o},
                  {"name", name}, {"target", target}};
    };
    // These actions build on each other. The listing comes before anything is added, the copy
    // creates up.txt, rename then moves it to up2.txt, and delete removes the empty folder sub.
    const auto served = rig.run(*host, "served",
                                {{{"action", "browse"}, {"path", o}},
                                 op("list", ""),
                                 op("info", "o.txt"),
                                 {{"action", "download"}, {"name", "o.txt"}, {"directory", o}, {"path", rig.local.string()}},
                                 {{"action", "copy"}, {"name", "up.txt"}, {"target", "up.txt"}, {"directory", o},
                                  {"path", rig.local.string()}},
                                 op("mkdir", "made"),
                                 op("rename", "up.txt", "up2.txt"),
                                 op("delete", "sub")});
    // Fatal, because the checks below pick replies by index.
    ASSERT_EQ(served.size(), 8u);
    for (const auto& s : served) EXPECT_EQ(refusal(s), "") << s.reply << " " << s.status;
    // The browse ran first, when O held just o.txt and sub.
    EXPECT_EQ(served[0].status.at("remote").at("entries").size(), 2u);
    EXPECT_EQ(served[1].reply.at("path"), fs::canonical(rig.outside).string());
    // "outside" is 7 bytes long.
    EXPECT_EQ(served[2].reply.at("entries").at(0).at("size"), 7);
    EXPECT_EQ(read_file(rig.local / "o.txt"), "outside");
    EXPECT_EQ(read_file(rig.outside / "up2.txt"), "upload");
    EXPECT_FALSE(fs::exists(rig.outside / "up.txt"));
    EXPECT_TRUE(fs::is_directory(rig.outside / "made"));
    EXPECT_FALSE(fs::exists(rig.outside / "sub"));
  }
}

// The host says once at start when a controller could reach every folder of its user.
TEST(RemoteBrowsingE2e, AnUnrestrictedHostWarnsOnceAtStart) {
  Rig rig;
  const std::string warning = "File navigation is unrestricted";
  // Counts occurrences instead of testing for presence, so a repeated warning fails the test as
  // well.
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
    return n;
  };
  auto open = rig.host(false);
  ASSERT_TRUE(open->ready());
  // Lets a controller connect and finish before the output is read, so a warning printed again for
  // each session would be counted.
  rig.run(*open, "status", {{{"action", "status"}}});
  // Output and errors are joined, so the count does not depend on which stream carries the
  // warning.
  EXPECT_EQ(count(open->child->out() + open->child->err()), 1u);
  auto restricted = rig.host(true);
  ASSERT_TRUE(restricted->ready());
  for (const char* option : {"--disable-file-transfer", "--view-only"}) {
    // Started without --restrict-file-navigation, yet no warning is due: with file transfer off, a
    // controller cannot reach the folders. It is built directly because Rig::host has no parameter
    // for further options.
    HostChild off(LOOMVIEW_BINARY, true, kSecret, {"--share-dir", rig.shared.string(), option});
    ASSERT_TRUE(off.ready()) << off.problem;
    EXPECT_EQ(count(off.child->out() + off.child->err()), 0u) << option;
  }
  EXPECT_EQ(count(restricted->child->out() + restricted->child->err()), 0u);
}

}  // namespace
