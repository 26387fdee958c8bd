// The host's answers under its navigation rules and the controller's checks of what a host sends,
// on real folders.

#include "files/remote_browsing.h"

#include "platform/fake/fake_share_enumerator.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using loomview::testing::error_message_of;
using loomview::testing::read_file;
using loomview::testing::ScopedEnv;
using loomview::testing::TempDir;
using loomview::testing::write_file;
using M = proto::FileTransferMessage;

// S (shared, with a folder a and a link l to O), R (receive folder, not made yet) and O outside.
struct Host {
  // Members are initialized in declaration order, so this stays first: the three paths below are
  // built from it.
  TempDir dir;
  fs::path shared = dir / "S";
  fs::path received = dir / "R";
  fs::path outside = dir / "O";
  // The same object the state writes to, kept here so a test can read the record and its
  // generation after a message was handled.
  std::shared_ptr<FileSessionShared> status = std::make_shared<FileSessionShared>();
  FileExchangeState state;

  explicit Host(bool restrict_navigation, bool with_share = true, bool is_host = true) {
    fs::create_directories(shared / "a");
    fs::create_directories(outside / "sub");
    write_file(outside / "o.txt", "outside");
    // A link inside the shared folder that leads to a real folder outside it. Following it would
    // expose O, so the tests expect it to be refused when named and left out when Shared is
    // listed.
    fs::create_directory_symlink(outside, shared / "l");
    FileTransferOptions o;
    // Only the path is set. The folder itself is left unmade, because creating it on first use is
    // part of what is tested.
    o.receive_dir = received;
    if (with_share) o.share_dir = shared;
    o.restrict_navigation = restrict_navigation;
    // The clock belongs to system_clock(), so the shared pointer gets a deleter that does nothing.
    state = new_file_exchange_state(o, is_host, status, std::shared_ptr<const Clock>(&system_clock(), [](const Clock*) {}));
  }
  // Gives "" when the path resolves, which is what the empty cells of the tables mean.
  std::string resolve_error(const std::string& path) {
    return error_message_of([&] { resolve_remote_directory(state, path); });
  }
  // Goes through the message dispatcher as a real request would. On a host a failed operation
  // comes back in the answer's error field, so callers read error() instead of catching. On a
  // controller the call throws, and those cases build their message by hand.
  proto::FileOperationResponse operation(const std::string& op, const std::string& directory, const std::string& name = "") {
    M m = file_message("op-1");
    auto* r = m.mutable_file_operation_request();
    r->set_operation(op);
    r->set_directory(directory);
    r->set_name(name);
    Messages out = handle_browsing_message(state, m);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(0).transfer_id(), "op-1");
    return out.at(0).file_operation_response();
  }
  proto::FileBrowseResponse browse(const std::string& directory) {
    M m = file_message("br-1");
    m.mutable_file_browse_request()->set_directory(directory);
    Messages out = handle_browsing_message(state, m);
    EXPECT_EQ(out.size(), 1u);
    return out.at(0).file_browse_response();
  }
};

// Keeps the order of the answer, so comparing with a list checks the sorting too.
std::vector<std::string> names(const google::protobuf::RepeatedPtrField<proto::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name());
  return out;
}

TEST(RemoteBrowsing, RootsAndAbsolutePathsUnderBothRules) {
  struct Row {
    std::string path;
    std::string restricted;
    std::string unrestricted;  // "" = resolves
  };
  // The first component must match a root exactly, so "received/a" and "" name none. An absolute
  // path has an empty first component, the text before its leading slash, and so gives the same
  // refusal under restriction. The server path holds no "/" and is taken whole as an unknown root.
  // The NUL row gives its length because a plain literal would end at the NUL.
  const std::vector<Row> rows = {
      {"Received/../x", "Invalid filename", "Invalid filename"},
      {"Shared/a//b", "Filename must contain 1\u2013200 UTF-8 bytes", "Filename must contain 1\u2013200 UTF-8 bytes"},
      {"Shared/l", "Only real directories can be browsed", "Only real directories can be browsed"},
      {"received/a", std::string(kChooseRoot), std::string(kChooseRoot)},
      {"", std::string(kChooseRoot), std::string(kChooseRoot)},
      {"relative/dir", std::string(kChooseRoot), std::string(kChooseRoot)},
      {"\\\\server\\share\\dir", std::string(kChooseRoot), std::string(kChooseRoot)},
      {"O", std::string(kChooseRoot), ""},
      {"O/..", std::string(kChooseRoot), std::string(kParentTraversal)},
      {std::string("O\0x", 3), std::string(kChooseRoot), std::string(kInvalidDirectoryPath)},
      {"O/o.txt", std::string(kChooseRoot), std::string(kPathNotFolder)},
      {"Shared", "", ""},
      {"Shared/a", "", ""},
  };
  for (bool restrict : {true, false}) {
    Host h(restrict);
    for (const auto& row : rows) {
      // "O" stands for the outside folder's absolute path.
      const std::string path = row.path.starts_with("O") ? h.outside.string() + row.path.substr(1) : row.path;
      EXPECT_EQ(h.resolve_error(path), restrict ? row.restricted : row.unrestricted) << row.path << " " << restrict;
    }
    EXPECT_EQ(read_file(h.outside / "o.txt"), "outside");
  }
  // Received is made with its parents when first used; what lies below it must exist.
  Host h(true);
  // Must come before the first resolve of "Received", which creates the folder.
  EXPECT_FALSE(fs::exists(h.received));
  // Compared in canonical form, since the temporary folder may itself be reached through a link.
  EXPECT_EQ(resolve_remote_directory(h.state, "Received").path, fs::canonical(h.received));
  fs::create_directories(h.received / "a" / "b");
  EXPECT_EQ(resolve_remote_directory(h.state, "Received/a/b").path, fs::canonical(h.received / "a" / "b"));
  // Navigation is unrestricted here, yet "Shared" is not absolute and still goes through the root
  // names, where the missing share folder is reported.
  Host no_share(false, false);
  EXPECT_EQ(no_share.resolve_error("Shared"), "Host has not configured --share-dir");
  // The role is checked before anything else, so neither a configured share nor free navigation
  // helps a controller.
  Host controller(false, true, false);
  EXPECT_EQ(controller.resolve_error("Received"), kOnlyHostExposes);
}

TEST(RemoteBrowsing, FolderPathChecksInOrder) {
  TempDir dir;
  write_file(dir / "file", "x");
  // Each row passes the checks before the one it names. The second is 1 + 32,768 bytes, one over
  // the limit, and the third is five bytes with the NUL last. A missing path keeps the system's
  // own error, because only something that exists and is no folder is reported as such. In the
  // last row the empty and "." components pass, as only ".." is refused.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", std::string(kInvalidDirectoryPath)},
      {"/" + std::string(kMaxFolderPathBytes, 'a'), std::string(kInvalidDirectoryPath)},
      {std::string("/tmp\0", 5), std::string(kInvalidDirectoryPath)},
      {"tmp", std::string(kChooseAbsolutePath)},
      {"/tmp/../etc", std::string(kParentTraversal)},
      {"/..", std::string(kParentTraversal)},
      {(dir / "file").string(), std::string(kPathNotFolder)},
      {(dir / "missing").string(), "No such file or directory"},
      {"/", ""},
      {dir.path().string() + "/./", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_message_of([&] { validate_folder_path(row.first); }), row.second) << row.first;
  }
  EXPECT_EQ(validate_folder_path(dir.path().string() + "/").path, fs::canonical(dir.path()));
}

TEST(RemoteBrowsing, HostAnswersCapabilitiesRootsAndOperations) {
  // USERPROFILE is looked up before HOME, so it has to be unset for the HOME below to count.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  TempDir home;
  // Desktop and Downloads are left out on purpose: locations that are not folders must not be
  // reported.
  fs::create_directories(home / "Documents");
  ScopedEnv home_env("HOME", home.path().string());
  for (bool restrict : {true, false}) {
    Host h(restrict);
    // The folder text would not resolve, but capabilities are answered before it is looked at.
    const auto caps = h.operation("capabilities", "anything");
    EXPECT_EQ(caps.display_path(), "explorer-v1");
    EXPECT_FALSE(caps.user_name().empty());
    EXPECT_TRUE(caps.supports_pause());
    EXPECT_FALSE(caps.more());
    EXPECT_TRUE(caps.entries().empty() && caps.error().empty());
    EXPECT_EQ(caps.native_paths(), !restrict);
    if (restrict) {
      EXPECT_TRUE(caps.locations().empty());
      EXPECT_EQ(caps.home_directory(), "");
    } else {
      const std::vector<std::string> locations(caps.locations().begin(), caps.locations().end());
      // Path order puts "/" first and a folder before what lies inside it.
      EXPECT_EQ(locations, (std::vector<std::string>{"/", home.path().string(), (home / "Documents").string()}));
      EXPECT_EQ(caps.home_directory(), home.path().string());
    }
    const auto roots = h.operation("list", "");
    EXPECT_EQ(roots.display_path(), "Host locations");
    EXPECT_EQ(names(roots.entries()), (std::vector<std::string>{"Received", "Shared"}));
    EXPECT_TRUE(roots.entries(0).is_directory());
    // These fields belong to the capabilities answer; a listing of the roots leaves them at their
    // defaults.
    EXPECT_FALSE(roots.native_paths() || roots.supports_pause() || roots.more());
    EXPECT_EQ(names(h.browse("").entries()), (std::vector<std::string>{"Received", "Shared"}));

    // The operations run in the resolved folder; a refusal travels in the answer.
    EXPECT_EQ(h.operation("mkdir", "Shared/a", "made").error(), "");
    EXPECT_TRUE(fs::is_directory(h.shared / "a" / "made"));
    EXPECT_EQ(names(h.operation("list", "Shared/a").entries()), std::vector<std::string>{"made"});
    // The link is refused while the folder is being resolved, before the delete can run. The last
    // check of the loop confirms that o.txt is still there.
    EXPECT_EQ(h.operation("delete", "Shared/l", "o.txt").error(), "Only real directories can be browsed");
    EXPECT_EQ(h.operation("nonsense", "Shared", "a").error(), "Unsupported file operation");
    // An absolute path that is no server name: unrestricted, it is opened as a folder and "info"
    // gives one entry; restricted, it counts as an unknown root.
    const auto outside = h.operation("info", h.outside.string(), "o.txt");
    EXPECT_EQ(outside.error(), restrict ? std::string(kChooseRoot) : "");
    EXPECT_EQ(outside.entries_size(), restrict ? 0 : 1);
    // A bare server asks for its shares, which this system cannot list.
    EXPECT_EQ(h.operation("list", "\\\\server").error(),
              restrict ? std::string(kChooseRoot) : cannot_list_shares("not supported"));
    // The trailing backslash is dropped, so this is still a bare server, and anything but "list"
    // is refused before the shares are enumerated.
    EXPECT_EQ(h.operation("mkdir", "\\\\server\\").error(), restrict ? std::string(kChooseRoot) : std::string(kOpenShareFirst));
    // A backslash inside the name rules out a bare server, so the text is checked as a folder path
    // and fails for not starting with "/".
    EXPECT_EQ(h.operation("list", "\\\\server\\share\\dir").error(),
              restrict ? std::string(kChooseRoot) : std::string(kChooseAbsolutePath));
    EXPECT_EQ(h.browse("Shared/l").error(), "Only real directories can be browsed");
    // The folder text is copied into the reply before resolving, so the controller can tell which
    // folder an error is about.
    EXPECT_EQ(h.browse("Shared/l").directory(), "Shared/l");
    // The link l is not listed, and "made" lies one level down in a.
    EXPECT_EQ(names(h.browse("Shared").entries()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(read_file(h.outside / "o.txt"), "outside");
  }
  Host no_share(false, false);
  EXPECT_EQ(names(no_share.operation("list", "").entries()), std::vector<std::string>{"Received"});
  // The controller exposes nothing; the driver turns these into cancels.
  Host controller(false, true, false);
  M browse = file_message("b");
  browse.mutable_file_browse_request()->set_directory("Shared");
  // The role check is outside the block that turns failures into replies, so this error leaves the
  // handler as an exception.
  EXPECT_EQ(error_message_of([&] { handle_browsing_message(controller.state, browse); }), kLocalBrowsingNotShared);
  M op = file_message("o");
  op.mutable_file_operation_request()->set_operation("list");
  EXPECT_EQ(error_message_of([&] { handle_browsing_message(controller.state, op); }), kLocalFilesNotExposed);
}

TEST(RemoteBrowsing, ControllerRefusesWhatAHostileHostLists) {
  Host c(false, true, false);
  auto browse_response = [&](std::vector<std::string> entry_names, std::string error = "") {
    // Set again for each call, because handling a response clears the id before checking it.
    // Without this the second response would be dropped as a stray.
    c.state.pending_browse_id = "b1";
    M m = file_message("b1");
    auto* r = m.mutable_file_browse_response();
    r->set_directory("Shared");
    r->set_error(error);
    for (auto& n : entry_names) r->add_entries()->set_name(n);
    // The controller sends nothing back for a response, accepted or not; a refusal shows only as
    // the thrown error.
    return error_message_of([&] { EXPECT_TRUE(handle_browsing_message(c.state, m).empty()); });
  };
  // One over the limit of 2,000; the same name at exactly 2,000 is accepted below.
  EXPECT_EQ(browse_response(std::vector<std::string>(2'001, "x")), kTooManyDirectoryEntries);
  // One bad name refuses the whole listing, even after a good one.
  EXPECT_EQ(browse_response({"ok", "../x"}), "Filename contains a path or invalid characters");
  EXPECT_EQ(browse_response({".."}), "Invalid filename");
  // The refusals happened before the record was touched, so the window has nothing to redraw.
  EXPECT_EQ(c.status->record.browser_generation, 0u);
  EXPECT_FALSE(c.status->record.remote);
  EXPECT_EQ(browse_response(std::vector<std::string>(2'000, "x")), "");
  EXPECT_EQ(browse_response({}, "Choose Shared or Received on the host"), "");  // stored, not refused
  // Two accepted responses, the full listing and the host's error, each raised it by one.
  EXPECT_EQ(c.status->record.browser_generation, 2u);
  EXPECT_EQ(c.status->record.remote->error, kChooseRoot);
  // A response nobody asked for changes nothing.
  M stray = file_message("other");
  // A name that would be refused if it were read. The id matches no pending browse, so the message
  // is dropped before its names are checked and nothing is thrown.
  stray.mutable_file_browse_response()->add_entries()->set_name("../x");
  EXPECT_TRUE(handle_browsing_message(c.state, stray).empty());
  EXPECT_EQ(c.status->record.browser_generation, 2u);

  // The return type is spelled out because the returns mix string literals and std::string.
  auto operation_response = [&](std::vector<std::string> entry_names, std::string error = "") -> std::string {
    auto reply = make_channel<OperationResult>(1);
    // The operation is taken out of the map before it is answered, so each call has to register it
    // again under the same id.
    c.state.pending_operations.emplace("o1", PendingOperation{std::move(reply.sender), {}});
    M m = file_message("o1");
    auto* r = m.mutable_file_operation_response();
    r->set_error(error);
    for (auto& n : entry_names) r->add_entries()->set_name(n);
    // Unlike a browse response, a bad operation response must not throw: its failure goes to the
    // waiting operation through the channel.
    EXPECT_TRUE(handle_browsing_message(c.state, m).empty());
    auto result = reply.receiver.try_receive();
    if (!result) return "no answer";
    if (auto* text = std::get_if<std::string>(&*result)) return *text;
    return "";
  };
  EXPECT_EQ(operation_response(std::vector<std::string>(2'001, "x")), kTooManyEntries);
  EXPECT_EQ(operation_response({"a\\b"}), "Filename contains a path or invalid characters");
  // The host's own error is passed on as it is, and the entries sent along with it are ignored.
  EXPECT_EQ(operation_response({"x"}, "Invalid filename"), "Invalid filename");
  EXPECT_EQ(operation_response({"x", "y"}), "");
  EXPECT_TRUE(c.state.pending_operations.empty());
  M unknown = file_message("nobody");
  unknown.mutable_file_operation_response()->add_entries()->set_name("x");
  EXPECT_TRUE(handle_browsing_message(c.state, unknown).empty());
}

platform::ShareInfo1 share(std::u16string name, std::uint32_t type = platform::kShareTypeDisk) {
  return {std::move(name), type, u""};
}

TEST(RemoteBrowsing, SharesOfAServerInPagesSortedWithBadNamesSkipped) {
  platform::FakeShareEnumerator fake;
  std::vector<platform::ShareInfo1> first;
  // Names run backwards from s2999 to s0000, so the order on the page can only come from sorting.
  // Padding to four digits makes text order equal number order.
  for (int i = 0; i < 3'000; ++i) {
    std::u16string n = u"s";
    for (char ch : fmt::format("{:04}", 2'999 - i)) n += static_cast<char16_t>(ch);
    first.push_back(share(n));
  }
  // The "more data" status makes the lister call again, so the page has to combine both answers.
  fake.script_entries(std::move(first), platform::kShareStatusMoreData);
  // Three of these survive: Beta, alpha and C$, whose high type bit is masked off. IPC$ is not a
  // disk share, "a:b" and "CON" fail the file-name rule, and a lone surrogate has no UTF-8 form.
  fake.script_entries({share(u"Beta"), share(u"alpha"), share(u"IPC$", 3), share(u"C$", 0x80000000u), share(u"a:b"),
                       share(u"CON"), share(std::u16string(1, char16_t(0xD800)))},
                      platform::kShareStatusSuccess);
  proto::FileOperationRequest list;
  list.set_operation("list");
  const auto page = list_network_shares("\\\\fileserver\\\\", list, fake);
  EXPECT_EQ(page.display_path(), "\\\\fileserver");
  ASSERT_EQ(page.entries_size(), 2'000);
  // 3,000 + 3 names were kept, so 1,003 remain after this page.
  EXPECT_TRUE(page.more());
  EXPECT_EQ(page.entries(0).name(), "alpha");
  // Sorted by the lower-cased key "beta", but shown in the server's own spelling.
  EXPECT_EQ(page.entries(1).name(), "Beta");
  EXPECT_EQ(page.entries(2).name(), "C$");
  EXPECT_EQ(page.entries(3).name(), "s0000");
  EXPECT_TRUE(page.entries(3).is_directory());
  ASSERT_EQ(fake.seen.size(), 2u);
  EXPECT_EQ(fake.seen[0].server, u"\\\\fileserver");
  EXPECT_EQ(fake.seen[0].level, 1u);
  EXPECT_EQ(fake.seen[0].preferred_max_bytes, 65'536u);
  // The second call continues where the first 3,000 entries ended.
  EXPECT_EQ(fake.seen[1].resume_handle, 3'000u);

  platform::FakeShareEnumerator again;
  std::vector<platform::ShareInfo1> many;
  // Only 26 different names for 2,500 shares: repeated names are kept and counted one by one.
  for (int i = 0; i < 2'500; ++i) many.push_back(share(u"x" + std::u16string(1, char16_t(u'a' + i % 26))));
  again.script_entries(many, platform::kShareStatusSuccess);
  // The offset applies to the sorted list, not to the enumeration, which starts over for each
  // page. Here 2,500 - 2,000 leaves a last page of 500.
  list.set_offset(2'000);
  const auto last = list_network_shares("\\\\srv", list, again);
  EXPECT_EQ(last.entries_size(), 500);
  EXPECT_FALSE(last.more());
}

TEST(RemoteBrowsing, ShareEnumerationFailures) {
  proto::FileOperationRequest list;
  list.set_operation("list");
  // Each case gets a fresh enumerator, so scripted answers cannot carry over from one case to the
  // next.
  auto error_with = [&](auto script, const proto::FileOperationRequest& request) {
    platform::FakeShareEnumerator fake;
    script(fake);
    return error_message_of([&] { list_network_shares("\\\\srv", request, fake); });
  };
  EXPECT_EQ(error_with([](auto& f) { f.script({5, 0, std::nullopt}); }, list), cannot_list_shares("status 5"));
  EXPECT_EQ(error_with([](auto& f) { f.script_entries(std::vector<platform::ShareInfo1>(4'097, share(u"a")), 0); }, list),
            kInvalidShareResponse);
  // Claims two entries but brings no buffer to read them from.
  EXPECT_EQ(error_with([](auto& f) { f.script({0, 2, std::nullopt}); }, list), kInvalidShareResponse);
  // An overlong name fails the whole listing instead of being skipped, since the length check
  // comes before the file-name rule.
  EXPECT_EQ(error_with([](auto& f) { f.script_entries({share(std::u16string(256, u'a'))}, 0); }, list), kInvalidShareName);
  // 255 units pass that check but exceed the 200 bytes of the file-name rule, so the share is
  // skipped and the listing succeeds.
  EXPECT_EQ(error_with([](auto& f) { f.script_entries({share(std::u16string(255, u'a'))}, 0); }, list), "");
  // More data announced with no entries would repeat forever, so it ends as an error.
  EXPECT_EQ(error_with([](auto& f) { f.script({234, 0, std::vector<platform::ShareInfo1>{}}); }, list), kShareNoProgress);
  EXPECT_EQ(error_with(
                [](auto& f) {
                  // 25 x 4,000 = 100,000 names fill the limit exactly, each call staying under
                  // 4,096, and the single share after them is one too many.
                  for (int i = 0; i < 25; ++i) f.script_entries(std::vector<platform::ShareInfo1>(4'000, share(u"a")), 234);
                  f.script_entries({share(u"a")}, 0);
                },
                list),
            kTooManyShares);
  proto::FileOperationRequest mkdir;
  mkdir.set_operation("mkdir");
  EXPECT_EQ(error_with([](auto&) {}, mkdir), kOpenShareFirst);
  // On this system the enumeration itself is not there.
  EXPECT_EQ(error_message_of([&] { list_network_shares("\\\\srv", list); }), cannot_list_shares("not supported"));
  // What is not a bare server is a folder path.
  for (const std::string& path : {"\\\\my server", "\\\\", "\\\\...", "\\\\srv\\share"}) {
    // In turn: a space is not allowed, nothing follows the prefix, no letter or digit, and a
    // backslash inside the name.
    EXPECT_FALSE(bare_server_name(path)) << path;
    EXPECT_EQ(error_message_of([&] { list_network_shares(path, list); }), kChooseAbsolutePath) << path;
  }
  EXPECT_EQ(bare_server_name("\\\\a-b.c_d\\\\"), "a-b.c_d");
  // The limit counts the name alone, without the two leading backslashes.
  EXPECT_EQ(bare_server_name("\\\\" + std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_FALSE(bare_server_name("\\\\" + std::string(256, 'a')));
}

TEST(RemoteBrowsing, HomeLocationsAndUserName) {
  TempDir home;
  fs::create_directories(home / "Desktop");
  fs::create_directories(home / "Downloads");
  {
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(user_home_directory(), home.path());
    EXPECT_EQ(list_known_locations(), (std::vector<fs::path>{"/", home.path(), home / "Desktop", home / "Downloads"}));
  }
  {
    ScopedEnv profile("USERPROFILE", "/nonexistent-profile");
    // A profile that is set is used without checking that it exists, and HOME is not consulted.
    // The list of locations drops it because it is no folder.
    EXPECT_EQ(user_home_directory(), "/nonexistent-profile");
    EXPECT_EQ(list_known_locations(), std::vector<fs::path>{"/"});
  }
  {
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    EXPECT_EQ(user_home_directory(), fs::current_path());
  }
  EXPECT_EQ(user_name_or_unknown(std::nullopt), "Unknown");
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_EQ(user_name_or_unknown(std::string("\xff")), "Unknown");
  EXPECT_EQ(user_name_or_unknown(std::string("operator")), "operator");
}

}  // namespace
}  // namespace loomview::files
