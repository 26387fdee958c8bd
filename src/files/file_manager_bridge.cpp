/*
 * Reads a request body into a FileManagerRequest and carries out its action on the file session. A
 * transfer checks its names and folders before it queues a command, so a refused request leaves
 * the session as it was. Local folders are resolved to canonical paths, and no handle to them is
 * kept. An action name that no branch accepts ends in the final throw.
 */
#include "files/file_manager_bridge.h"

#include "common/error.h"
#include "files/transfer_file.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace loomview::files {
namespace {

// The order is part of the format: a request given as an array is read by position in this table.
constexpr std::array<std::string_view, 10> kKeys = {"action",    "path",      "directory", "name",   "replace",
                                                    "reveal",    "operation", "target",    "remote", "offset"};

// An absent key and an empty string give the same result, so the checks further on need only test
// for empty.
std::string text_or_empty(const JsonRecord& r, std::string_view key) {
  auto v = r.defaulted(key);
  return v ? v->string() : std::string();
}

bool bool_or_false(const JsonRecord& r, std::string_view key) {
  auto v = r.defaulted(key);
  return v ? v->boolean() : false;
}

// std::filesystem::canonical requires the path to exist and resolves its links. The Error carries
// just the system's message, without the path.
std::filesystem::path canonical_folder(const std::string& text) {
  std::error_code ec;
  auto path = std::filesystem::canonical(std::filesystem::path(text), ec);
  if (ec) throw Error(ec.message());
  return path;
}

}  // namespace

FileManagerRequest read_file_manager_request(const JsonValue& body) {
  JsonRecord r(JsonView(body), "struct Request", kKeys);
  FileManagerRequest q;
  q.action = r.required("action").string();
  q.path = text_or_empty(r, "path");
  q.directory = text_or_empty(r, "directory");
  q.name = text_or_empty(r, "name");
  q.replace = bool_or_false(r, "replace");
  if (auto v = r.defaulted("reveal")) q.reveal = v->list([](const JsonView& e) { return e.string(); });
  q.operation = text_or_empty(r, "operation");
  q.target = text_or_empty(r, "target");
  q.remote = bool_or_false(r, "remote");
  if (auto v = r.defaulted("offset")) q.offset = v->integer<std::uint32_t>();
  return q;
}

nlohmann::json run_file_manager_action(const FileManagerState& state, const FileManagerRequest& q) {
  // Taken before the action is looked at, so the state must hold a session even for a name that
  // turns out to be unknown.
  auto& session = *state.file_session;
  const auto& a = q.action;
  if (a == "status") return file_session_status(session);
  if (a == "pause" || a == "resume") {
    set_file_session_paused(session, a == "pause");
    return {{"ok", true}};
  }
  if (a == "cancel") {
    queue_file_command(session, command::Cancel{});
    return {{"ok", true}};
  }
  if (a == "copy") {
    validate_file_name(q.name);
    validate_file_name(q.target);
    if (q.directory.empty()) throw Error("Open an authorized host folder first");
    const auto folder = canonical_folder(q.path);
    // The negated remote tells the command that the source is local; folder is the local side in
    // both directions.
    const auto revision =
        start_file_transfer(session, command::Copy{folder, q.directory, q.name, q.target, !q.remote, q.replace});
    return {{"revision", revision}};
  }
  if (a == "send") {
    const auto path = std::filesystem::path(q.path) / q.name;
    validate_file_name(q.name);
    if (q.directory.empty()) throw Error("Open a host folder first");
    return {{"revision", start_file_transfer(session, command::SendFileTo{path, q.directory, q.replace})}};
  }
  if (a == "download") {
    validate_file_name(q.name);
    std::filesystem::path folder;
    std::error_code ec;
    // Whatever keeps the path from being resolved, the window gets this one text instead of the
    // system's message.
    try {
      folder = canonical_folder(q.path);
    } catch (const Error&) {
      throw Error("Choose a local folder");
    }
    // Files can be resolved too, so an existing path that is no folder is refused here with the
    // same words.
    if (!std::filesystem::is_directory(folder, ec)) throw Error("Choose a local folder");
    // symlink_status looks at the link itself, so even a link whose target is gone counts as an
    // existing name.
    if (!q.replace && std::filesystem::exists(std::filesystem::symlink_status(folder / q.name, ec))) {
      return {{"conflict", true}};
    }
    return {{"revision", start_file_transfer(session, command::Download{q.name, q.directory, folder, q.replace})}};
  }
  if (a == "browse") {
    if (q.reveal.size() > kMaxRevealNames) throw Error("Too many files to reveal");
    for (const auto& name : q.reveal) validate_file_name(name);
    // Read before the browse is queued, so it is the number from before this command. The typed
    // zero matters: it makes value() return 64 bits instead of an int.
    const auto generation = file_session_status(session).value("browser_generation", std::uint64_t{0});
    queue_file_command(session, command::Browse{q.path, q.reveal});
    return {{"generation", generation}};
  }
  throw Error(std::string(kUnknownFileManagerAction));
}

}  // namespace loomview::files
