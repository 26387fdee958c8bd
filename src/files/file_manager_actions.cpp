/*
 * Turns one request of the window into its JSON reply. read_file_manager_request fills a Request
 * from a parsed body, and handle_file_manager_action compares its action name with the known ones
 * and calls the matching helper. Transfers check names and folders first, then hand a command to
 * the file session and reply with the revision it returned. Listings, locations and local
 * operations work on this computer and need no session. Refusals leave as a thrown Error, so a
 * helper that returns has a complete reply.
 */
#include "files/file_manager_actions.h"

#include "common/error.h"
#include "common/unicode_text.h"
#include "files/folder_listing.h"
#include "files/remote_browsing.h"
#include "platform/folder.h"
#include "platform/user_account.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// In the array form of a request a value's position picks its key from this table, so ["status"]
// sets the action alone. Reordering the table changes what such requests mean; another key also
// needs kMaxRequestElements raised, or the initializer no longer fits.
constexpr std::array<std::string_view, kMaxRequestElements> kRequestKeys = {
    "action", "path", "directory", "name", "replace", "reveal", "operation", "target", "remote", "offset"};

std::string text_of(const fs::path& path) { return text::replace_invalid_utf8(path.native()); }

// The canonical form of a local folder: the final path of the opened folder.
BrowsedFolder open_local_folder(const fs::path& path) {
  platform::Folder folder = platform::Folder::open(path);
  // The path is asked of the opened folder, so path and handle describe the same folder even if
  // the text led through links. It must be read before the handle is moved into the result.
  fs::path canonical = folder.canonical_path();
  return {std::move(folder), std::move(canonical)};
}

json entry_json(const proto::FileEntry& e, bool with_modified) {
  // Member by member: an initializer list would copy every value once more.
  json j = json::object();
  j["name"] = e.name();
  j["size"] = e.size();
  j["directory"] = e.is_directory();
  // The plain local listing passes false, and its entries then lack the key altogether; operation
  // replies carry it.
  if (with_modified) j["modified"] = e.modified();
  return j;
}

// The doubled braces matter: nlohmann turns a list of pairs that start with a string into an
// object, here {"revision": n}.
json revision_reply(std::uint64_t revision) { return {{"revision", revision}}; }

// Refuses only a state without a session. One that has ended still passes, which is why "status"
// can be answered after the close. The reference is good as long as the state keeps its pointer.
WorkerFileSession& session_of(const FileManagerState& state) {
  if (!state.file_session) fail(kFileSessionClosed);
  return *state.file_session;
}

// Serves both directions. r.path is the local folder and r.directory the host folder either way;
// the fifth member of the command is true when the source is local, hence the negation. With
// remote false, name "exists.txt" and target "renamed.txt", the local exists.txt goes up as
// renamed.txt.
json copy(const FileManagerState& state, const Request& r) {
  validate_file_name(r.name);
  validate_file_name(r.target);
  // Tested before the local folder is opened, so a request lacking both folders is told about the
  // host folder.
  if (r.directory.empty()) fail(kOpenAuthorizedFolder);
  const BrowsedFolder local = open_local_folder(r.path);
  return revision_reply(start_file_transfer(
      session_of(state), command::Copy{local.path, r.directory, r.name, r.target, !r.remote, r.replace}));
}

json send(const FileManagerState& state, const Request& r) {
  // Joining only builds text and touches no disk, so it may come before the name check. The path
  // is not used until the check has passed.
  const fs::path file = fs::path(r.path) / r.name;
  validate_file_name(r.name);
  if (r.directory.empty()) fail(kOpenHostFolder);
  return revision_reply(start_file_transfer(session_of(state), command::SendFileTo{file, r.directory, r.replace}));
}

json download(const FileManagerState& state, const Request& r) {
  validate_file_name(r.name);
  BrowsedFolder local;
  try {
    local = open_local_folder(r.path);
  } catch (const Error&) {
    // Opening fails for a missing folder and for a path that is no folder. Only an existing
    // non-folder gets the plainer text; in the other cases the first error is rethrown unchanged.
    std::error_code ec;
    const auto status = fs::status(r.path, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) fail(kChooseLocalFolder);
    throw;
  }
  // A file, a folder or a link of that name alike is a conflict the user confirms.
  if (local.folder.entry_metadata(r.name) && !r.replace) return {{"conflict", true}};
  // The session is looked up only now, so a conflict is reported before the session matters, and
  // nothing has been queued by then.
  return revision_reply(
      start_file_transfer(session_of(state), command::Download{r.name, r.directory, local.path, r.replace}));
}

json local_listing(const FileManagerState& state, const Request& r) {
  const BrowsedFolder folder = open_local_folder(r.path.empty() ? state.default_folder : fs::path(r.path));
  const FileListing listing = list_directory_entries(folder.folder, r.reveal);
  json entries = json::array();
  for (const auto& e : listing.entries) entries.push_back(entry_json(e, false));
  const fs::path parent = folder.path.parent_path();
  json parent_text = nullptr;
  // The parent of "/" is "/" again, so a root is recognized by having no relative part. Its parent
  // stays null, which tells the window that there is no way up.
  if (folder.path.has_relative_path() && !parent.empty()) parent_text = text_of(parent);
  return {{"path", text_of(folder.path)}, {"parent", std::move(parent_text)}, {"truncated", listing.truncated},
          {"entries", std::move(entries)}};
}

json locations(const FileManagerState& state) {
  std::vector<fs::path> roots{state.default_folder};
  if (auto profile = user_profile_folder(); profile && *profile != roots.front()) roots.push_back(*profile);
  for (auto& location : list_known_locations()) roots.push_back(std::move(location));
  // std::unique drops only neighbouring duplicates, so the roots must be sorted first. This also
  // fixes the order of the reply: the default folder does not stay in front.
  if (roots.size() > 1) {
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  }
  json texts = json::array();
  for (const auto& root : roots) {
    // Unlike text_of, this does not substitute invalid bytes: the changed text would name a
    // different folder. One such root fails the whole action.
    if (!text::is_valid_utf8(root.native())) fail(kFileManagerRequestFailed);
    texts.push_back(root.native());
  }
  return {{"roots", std::move(texts)}, {"user", user_name_or_unknown(platform::current_user_name())}};
}

json operation(const FileManagerState& state, const Request& r) {
  // The same message serves both sides; r.remote decides whether the session sends it to the host
  // or this computer carries it out.
  proto::FileOperationRequest request;
  request.set_operation(r.operation);
  request.set_directory(r.directory);
  request.set_name(r.name);
  request.set_new_name(r.target);
  request.set_offset(r.offset);
  proto::FileOperationResponse response;
  if (r.remote) {
    response = run_remote_file_operation(session_of(state), std::move(request));
  } else {
    // This side's own folders; the request's directory names a host folder and is not used here.
    response = list_network_shares(r.path.empty() ? state.default_folder.native() : r.path, request);
    // A failed local operation reports its fault inside the response, so it is turned into an
    // exception here, like the other refusals.
    if (!response.error().empty()) throw Error(response.error());
  }
  json entries = json::array();
  for (const auto& e : response.entries()) entries.push_back(entry_json(e, true));
  return {{"path", response.display_path()},
          {"more", response.more()},
          {"user", response.user_name()},
          {"roots", json(std::vector<std::string>(response.locations().begin(), response.locations().end()))},
          {"home", response.home_directory()},
          {"native_paths", response.native_paths()},
          {"supports_pause", response.supports_pause()},
          {"entries", std::move(entries)}};
}

json browse(const FileManagerState& state, const Request& r) {
  // Exactly kMaxRevealNames names are still accepted. The count is tested before the names are
  // checked one by one.
  if (r.reveal.size() > kMaxRevealNames) fail(kTooManyReveal);
  for (const auto& name : r.reveal) validate_file_name(name);
  WorkerFileSession& session = session_of(state);
  // Read before the command is queued, so the number cannot already reflect this browse. The
  // window can compare later status replies with it.
  const std::uint64_t generation = file_session_status(session).at("browser_generation").get<std::uint64_t>();
  // A full queue does not fail the action: the status text says so.
  queue_file_command(session, command::Browse{r.path, r.reveal});
  return {{"generation", generation}};
}

}  // namespace

Request read_file_manager_request(const JsonValue& body) {
  const JsonRecord record(JsonView(body), "struct Request", kRequestKeys);
  Request r;
  r.action = record.required("action").string();
  auto text = [&](std::string_view key, std::string& out) {
    // An absent key leaves the member at its default. A null is not absent: it reaches the typed
    // read, which refuses it.
    if (auto v = record.defaulted(key)) out = v->string();
  };
  auto flag = [&](std::string_view key, bool& out) {
    if (auto v = record.defaulted(key)) out = v->boolean();
  };
  text("path", r.path);
  text("directory", r.directory);
  text("name", r.name);
  flag("replace", r.replace);
  if (auto v = record.defaulted("reveal")) r.reveal = v->list([](const JsonView& e) { return e.string(); });
  text("operation", r.operation);
  text("target", r.target);
  flag("remote", r.remote);
  if (auto v = record.defaulted("offset")) r.offset = v->integer<std::uint32_t>();
  return r;
}

fs::path default_local_folder(const FileTransferOptions& options) {
  std::error_code ec;
  // The error code form makes an unreadable receive folder count as no folder, so the search goes
  // on instead of throwing.
  if (fs::is_directory(options.receive_dir, ec)) return options.receive_dir;
  if (auto profile = user_profile_folder()) return *profile;
  // current_path clears ec when it succeeds, so an error left by the receive folder's test is not
  // mistaken for one of its own.
  fs::path current = fs::current_path(ec);
  if (ec) throw Error("Cannot read the current folder: " + ec.message());
  return current;
}

json handle_file_manager_action(const FileManagerState& state, const Request& request) {
  // Names match exactly: "Copy" is an unknown action.
  const std::string& a = request.action;
  if (a == "copy") return copy(state, request);
  if (a == "send") return send(state, request);
  if (a == "download") return download(state, request);
  if (a == "local") return local_listing(state, request);
  if (a == "locations") return locations(state);
  if (a == "operation") return operation(state, request);
  if (a == "browse") return browse(state, request);
  if (a == "status") return file_session_status(session_of(state));
  if (a == "pause" || a == "resume") {
    set_file_session_paused(session_of(state), a == "pause");
    return {{"ok", true}};
  }
  if (a == "cancel") {
    // The result of queueing is not looked at, so cancelling a session that has already closed is
    // answered with ok as well.
    queue_file_command(session_of(state), command::Cancel{});
    return {{"ok", true}};
  }
  // fail never returns, so the function needs no value after it.
  fail(kUnknownAction);
}

}  // namespace loomview::files
