// The File Transfer window's actions against a real (stepped) controller file session and real
// local folders, and the reading of request bodies.

#include "files/file_manager_actions.h"

#include "files/file_transfer_worker.h"
#include "files/remote_browsing.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using loomview::testing::error_message_of;
using loomview::testing::ScopedEnv;
using loomview::testing::TempDir;
using loomview::testing::write_file;

// Uses the nesting limit of real request bodies. Errors of the parser and of the reader both come
// out of this one call.
Request read(std::string_view text) { return read_file_manager_request(parse_json(text, {kMaxRequestNesting})); }

// Gives nullopt when the text is accepted, so a row that should have been refused shows up as a
// mismatch with its expected kind.
std::optional<JsonErrorKind> read_error_kind(std::string_view text) {
  try {
    read(text);
  } catch (const Error& e) {
    return e.find_kind<JsonErrorKind>();
  }
  return std::nullopt;
}

TEST(FileManagerRequest, ObjectAndArrayForms) {
  // The array fills the members by position: the eighth value "t" is the target, the ninth is
  // remote and the last is the offset. The strings all differ, so two swapped members would be
  // noticed.
  const Request full = read(R"(["copy","/l","Shared/x","n",true,["a","b"],"rename","t",true,7])");
  EXPECT_EQ(full.action, "copy");
  EXPECT_EQ(full.path, "/l");
  EXPECT_EQ(full.directory, "Shared/x");
  EXPECT_EQ(full.name, "n");
  EXPECT_TRUE(full.replace && full.remote);
  EXPECT_EQ(full.reveal, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.operation, "rename");
  EXPECT_EQ(full.target, "t");
  EXPECT_EQ(full.offset, 7u);
  // "Path" differs from "path" in case and therefore counts as an unknown key: it is skipped, and
  // path keeps its empty default.
  const Request defaults = read(R"({"action":"local","Path":"ignored","extra":[1]})");
  EXPECT_EQ(defaults.path, "");
  EXPECT_FALSE(defaults.replace || defaults.remote);
  EXPECT_EQ(defaults.offset, 0u);
  EXPECT_EQ(read(R"(["status"])").action, "status");
  // 4,294,967,295 is the largest value of a 32-bit offset; the refused rows below hold the number
  // one above it.
  EXPECT_EQ(read(R"({"action":"operation","offset":4294967295})").offset, 4'294'967'295u);
  // The length 3 is given because a string built from the bare literal would end at the zero byte
  // and hold just "a".
  EXPECT_EQ(read(R"({"action":"x","path":"a\u0000b"})").path, std::string("a\0b", 3));

  // The kinds tell near neighbours apart. An empty array is an invalid length, while eleven
  // elements fail as trailing characters after the tenth. -1 and 4294967296 are integers outside
  // the range, so the value is at fault; 1.5 is no integer, so the type is.
  const std::vector<std::pair<std::string, JsonErrorKind>> refused = {
      {R"({})", JsonErrorKind::missing_field},
      {R"({"Action":"local"})", JsonErrorKind::missing_field},
      {R"([])", JsonErrorKind::invalid_length},
      {R"({"action":"a","action":"b"})", JsonErrorKind::duplicate_field},
      {R"({"action":"local","path":null})", JsonErrorKind::invalid_type},
      {R"({"action":null})", JsonErrorKind::invalid_type},
      {R"({"action":"local","replace":"yes"})", JsonErrorKind::invalid_type},
      {R"({"action":"local","reveal":[1]})", JsonErrorKind::invalid_type},
      {R"(["a","","","",false,[],"","",false,0,0])", JsonErrorKind::trailing_characters},
      {R"({"action":"operation","offset":-1})", JsonErrorKind::invalid_value},
      {R"({"action":"operation","offset":4294967296})", JsonErrorKind::invalid_value},
      {R"({"action":"operation","offset":1.5})", JsonErrorKind::invalid_type},
      {R"("local")", JsonErrorKind::invalid_type},
  };
  for (const auto& [text, kind] : refused) EXPECT_EQ(read_error_kind(text), kind) << text;
  // rfind with start 0 finds only a match at the very beginning, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error_message_of([] { read("{}"); }).rfind("missing field `action`", 0), 0u);
}

// A controller's file session whose worker the test steps, and a local folder L with a file.
struct Rig {
  // Declared first because local is built from it. Members are destroyed in reverse order, so the
  // session's parts go before the channel, and the folder goes last.
  TempDir dir;
  fs::path local = dir / "L";
  Channel<proto::SessionMessage> out = make_channel<proto::SessionMessage>(128);
  FileSessionParts parts;
  FileManagerState state;

  Rig() {
    fs::create_directories(local / "sub");
    write_file(local / "exists.txt", "12345");
    FileTransferOptions o;
    // This folder is not created here. The rig sets default_folder to L directly, so requests
    // without a path land in L.
    o.receive_dir = dir / "received";
    parts = make_file_session(out.sender, o, false);
    state.default_folder = local;
    state.file_session = parts.session;
  }
  json act(std::string_view body) { return handle_file_manager_action(state, read(body)); }
  std::string error(std::string_view body) { return error_message_of([&] { act(body); }); }
  // Runs what was queued; the one message it sent the host.
  std::optional<proto::FileTransferMessage> sent() {
    parts.worker->pass(std::chrono::milliseconds(0));  // runs the command
    parts.worker->pass(std::chrono::milliseconds(0));  // sends what it made
    // try_receive does not wait: nullopt means that the two passes sent nothing. A second message
    // would stay in the channel for the next call.
    auto m = out.receiver.try_receive();
    if (!m) return std::nullopt;
    return m->file_transfer();
  }
};

// Each row breaks one rule, some of them two, and the expected text shows which check comes first.
// The row with "x/y" also lacks a host folder, yet the filename is what gets reported.
TEST(FileManagerActions, RefusalsComeBeforeAnythingIsQueued) {
  // Lends the table a real path to write into its bodies. The rows themselves run on rigs of their
  // own.
  Rig probe;
  const std::string file = (probe.local / "exists.txt").string();
  const std::string L = probe.local.string();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"action":"Copy"})", "Unknown file manager action"},
      {R"({"action":"copy","name":"a","target":"x/y"})", "Filename contains a path or invalid characters"},
      {R"({"action":"copy","name":"..","target":"b","directory":"Shared"})", "Invalid filename"},
      {R"({"action":"copy","name":"a","target":"b"})", "Open an authorized host folder first"},
      {R"({"action":"copy","name":"a","target":"b","directory":"Shared","path":")" + L + R"(/missing"})",
       "No such file or directory"},
      {R"({"action":"send","name":"a","path":")" + L + R"("})", "Open a host folder first"},
      {R"({"action":"send","name":"a/b","directory":"Shared"})", "Filename contains a path or invalid characters"},
      {R"({"action":"download","name":"a","directory":"Shared","path":")" + file + R"("})", "Choose a local folder"},
      {R"({"action":"download","name":"a\u0000b","directory":"Shared","path":")" + L + R"("})",
       "Filename contains a path or invalid characters"},
      {R"({"action":"browse","reveal":["ok","a:b"]})", "Filename contains a path or invalid characters"},
  };
  for (const auto& [body, text] : rows) {
    Rig rig;
    std::string b = body;
    // Each row's rig has another temporary folder, so the probe's path is exchanged for the rig's.
    // The row that names a file is covered too, since its path begins with L.
    if (auto at = b.find(L); at != std::string::npos) b.replace(at, L.size(), rig.local.string());
    EXPECT_EQ(rig.error(b), text) << body;
    // The refusal must leave no trace: no command waits for the worker, and the status does not
    // show the session as busy.
    EXPECT_EQ(rig.parts.worker->pending_commands(), 0u) << body;
    EXPECT_FALSE(rig.act(R"({"action":"status"})").at("busy").get<bool>());
  }
  Rig rig;
  json reveal = json::array();
  // 2,001 names are one too many. Erasing one below leaves 2,000, which must pass and reach the
  // host complete.
  for (int i = 0; i < 2'001; ++i) reveal.push_back("n");
  EXPECT_EQ(rig.error(json{{"action", "browse"}, {"reveal", reveal}}.dump()), "Too many files to reveal");
  EXPECT_EQ(rig.parts.worker->pending_commands(), 0u);
  reveal.erase(reveal.begin());
  // Generation 0 is the value from before this browse: the worker has not been stepped yet.
  EXPECT_EQ(rig.act(json{{"action", "browse"}, {"path", "Shared"}, {"reveal", reveal}}.dump()), (json{{"generation", 0}}));
  const auto browse = rig.sent();
  ASSERT_TRUE(browse && browse->has_file_browse_request());
  EXPECT_EQ(browse->file_browse_request().directory(), "Shared");
  EXPECT_EQ(browse->file_browse_request().reveal_size(), 2'000);
}

TEST(FileManagerActions, TransfersReachTheSession) {
  {
    // An existing name is a conflict the user confirms; confirmed, the download is queued.
    Rig rig;
    // The path ends in "/sub/..", so it names L by a detour. The destination checked below must be
    // the canonical L, which shows that the path was resolved.
    const std::string body = R"({"action":"download","name":"exists.txt","directory":"Shared/x","path":")" +
                             rig.local.string() + R"(/sub/.."})";
    EXPECT_EQ(rig.act(body), (json{{"conflict", true}}));
    // The conflict answer alone must not start anything; the same body is then sent again with
    // replace added.
    EXPECT_EQ(rig.parts.worker->pending_commands(), 0u);
    // Cutting the last character removes the closing brace, so another member can be appended to
    // the same body.
    EXPECT_EQ(rig.act(body.substr(0, body.size() - 1) + R"(,"replace":true})"), (json{{"revision", 0}}));
    const auto request = rig.sent();
    ASSERT_TRUE(request && request->has_file_request());
    EXPECT_EQ(request->file_request().file_name(), "exists.txt");
    EXPECT_EQ(request->file_request().directory(), "Shared/x");
    EXPECT_TRUE(request->file_request().browser_transfer());
    EXPECT_EQ(rig.parts.worker->state().pending_destination->folder, fs::canonical(rig.local));
    // "other" does not exist in L, so no conflict gets in the way and the refusal comes from the
    // transfer that is still pending.
    EXPECT_EQ(rig.error(R"({"action":"download","name":"other","directory":"Shared","path":")" + rig.local.string() + "\"}"),
              "A transfer is already active");
  }
  {
    // An upload by copy takes the local file under the target name.
    Rig rig;
    // remote is absent and therefore false, so the copy goes from here to the host: the session
    // offers a file instead of requesting one.
    EXPECT_EQ(rig.act(R"({"action":"copy","name":"exists.txt","target":"renamed.txt","directory":"Received","path":")" +
                      rig.local.string() + "\"}"),
              (json{{"revision", 0}}));
    const auto offer = rig.sent();
    ASSERT_TRUE(offer && offer->has_file_offer());
    EXPECT_EQ(offer->file_offer().file_name(), "renamed.txt");
    EXPECT_EQ(offer->file_offer().directory(), "Received");
    // The rig wrote "12345" into the file, which makes 5 bytes.
    EXPECT_EQ(offer->file_offer().file_size(), 5u);
    EXPECT_TRUE(offer->file_offer().browser_transfer());
  }
  {
    Rig rig;
    // "send" has no target name, so the file must arrive under its local one.
    EXPECT_EQ(rig.act(R"({"action":"send","name":"exists.txt","directory":"Shared","path":")" + rig.local.string() + "\"}"),
              (json{{"revision", 0}}));
    const auto offer = rig.sent();
    ASSERT_TRUE(offer && offer->has_file_offer());
    EXPECT_EQ(offer->file_offer().file_name(), "exists.txt");
  }
}

TEST(FileManagerActions, LocalPaneListingsOperationsAndLocations) {
  Rig rig;
  const json listing = rig.act(R"({"action":"local","reveal":["exists.txt"]})");
  // Compared with the canonical path because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(listing.at("path"), fs::canonical(rig.local).string());
  EXPECT_EQ(listing.at("parent"), fs::canonical(rig.local).parent_path().string());
  EXPECT_FALSE(listing.at("truncated").get<bool>());
  // "sub" comes before "exists.txt" although it sorts after it by name: folders are listed first.
  // The comparison is exact, so it also shows that these entries have no "modified" key.
  EXPECT_EQ(listing.at("entries"), (json{{{"directory", true}, {"name", "sub"}, {"size", 0}},
                                         {{"directory", false}, {"name", "exists.txt"}, {"size", 5}}}));
  // The root has no parent, and the reply says so with null instead of naming the root again.
  EXPECT_TRUE(rig.act(R"({"action":"local","path":"/"})").at("parent").is_null());

  // Ends with the closing brace, so the bodies below are left open until this is appended.
  const std::string in_l = R"(,"path":")" + rig.local.string() + "\"}";
  // mkdir replies without entries, so its effect is looked up on the disk. The new folder stays
  // and is counted by the list further down.
  EXPECT_EQ(rig.act(R"({"action":"operation","operation":"mkdir","name":"made")" + in_l).at("entries"), json::array());
  EXPECT_TRUE(fs::is_directory(rig.local / "made"));
  // The directory names a host folder and must not influence a local operation; the reply's path
  // is still L.
  const json info = rig.act(R"({"action":"operation","operation":"info","name":"exists.txt","directory":"ignored")" + in_l);
  EXPECT_EQ(info.at("entries").at(0).at("size"), 5);
  EXPECT_TRUE(info.at("entries").at(0).contains("modified"));
  EXPECT_EQ(info.at("path"), fs::canonical(rig.local).string());
  EXPECT_FALSE(info.at("supports_pause").get<bool>());
  // The raw string holds four backslashes, which JSON reads as two, so the path is \\server.
  EXPECT_EQ(rig.error(R"({"action":"operation","operation":"list","path":"\\\\server"})"), cannot_list_shares("not supported"));
  EXPECT_EQ(rig.error(R"({"action":"operation","operation":"list","path":"relative"})"), "Choose an absolute folder path");
  // The three entries are sub, exists.txt and the folder made above, so this line depends on the
  // mkdir before it.
  EXPECT_EQ(rig.act(R"({"action":"operation","operation":"list"})").at("entries").size(), 3u);  // the default folder

  // The profile equal to the default folder is listed once; everything in path order.
  ScopedEnv profile("USERPROFILE", rig.local.string());
  const json where = rig.act(R"({"action":"locations"})");
  // "/" comes from the known locations and sorts before L, though L was the first root collected.
  std::vector<std::string> roots = where.at("roots").get<std::vector<std::string>>();
  EXPECT_EQ(roots, (std::vector<std::string>{"/", rig.local.string()}));
  EXPECT_FALSE(where.at("user").get<std::string>().empty());
  // The byte 0xff occurs nowhere in valid UTF-8, so this one root must fail the whole action
  // instead of being shown altered.
  ScopedEnv outside_utf8("USERPROFILE", "/tmp/\xff");
  EXPECT_EQ(rig.error(R"({"action":"locations"})"), "File manager request failed");
}

TEST(FileManagerActions, AfterTheSessionClosed) {
  Rig rig;
  cancel_file_session(*rig.parts.session);
  // Cancelling again is harmless and still answers ok, while pause, resume and remote operations
  // need a live session and are refused.
  EXPECT_EQ(rig.act(R"({"action":"cancel"})"), (json{{"ok", true}}));
  EXPECT_EQ(rig.act(R"({"action":"status"})").at("outcome"), "");
  EXPECT_EQ(rig.error(R"({"action":"pause"})"), "File session has closed");
  // The array form with one element, which sets only the action.
  EXPECT_EQ(rig.error(R"(["resume"])"), "File session has closed");
  EXPECT_EQ(rig.error(R"({"action":"operation","remote":true,"operation":"list","directory":"Shared"})"),
            "File session has closed");
  Rig open;
  EXPECT_EQ(open.act(R"({"action":"pause"})"), (json{{"ok", true}}));
  // The flag is read from the session's shared part directly, so the test needs no step of the
  // worker to see the change.
  EXPECT_TRUE(open.parts.session->shared().paused.load());
  EXPECT_EQ(open.act(R"({"action":"resume"})"), (json{{"ok", true}}));
  EXPECT_FALSE(open.parts.session->shared().paused.load());
}

TEST(FileManagerActions, DefaultLocalFolder) {
  TempDir dir;
  FileTransferOptions o;
  o.receive_dir = dir.path();
  EXPECT_EQ(default_local_folder(o), dir.path());
  // A receive folder that does not exist is passed over, and the profile folder is next.
  o.receive_dir = dir / "missing";
  {
    ScopedEnv profile("USERPROFILE", "/profile");
    // "/profile" is returned as it stands; whether it exists is not tested.
    EXPECT_EQ(default_local_folder(o), "/profile");
  }
  // Both variables have to be unset, since HOME stands in for a missing USERPROFILE. Only then is
  // the current folder reached.
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(default_local_folder(o), fs::current_path());
}

}  // namespace
}  // namespace loomview::files
