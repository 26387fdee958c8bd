#pragma once

// The actions of the File Transfer window, carried out in the controller's process: the local
// pane's listings and operations on this computer, and transfers, browsing, operations, pause,
// resume, cancel and status through the session's file session, which talks to the host.
//
// The file-manager server reads each request body with read_file_manager_request and hands it,
// with its FileManagerState, to handle_file_manager_action on a blocking thread:
//
//   JsonValue body = parse_json(text, {.max_depth = kMaxRequestNesting});  // Error: a 400 answer
//   Request request = read_file_manager_request(body);     // Error: its text follows the 422 text
//   nlohmann::json reply = handle_file_manager_action(state, request);    // Error: {"error": text}
//
// Replies are nlohmann objects: their keys come out in ascending byte order.

#include "common/strict_json.h"
#include "files/file_session.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::files {

inline constexpr std::string_view kUnknownAction = "Unknown file manager action";
inline constexpr std::string_view kOpenAuthorizedFolder = "Open an authorized host folder first";
inline constexpr std::string_view kOpenHostFolder = "Open a host folder first";
inline constexpr std::string_view kChooseLocalFolder = "Choose a local folder";
// The answer when an action ends abnormally, such as "locations" with a root that is not Unicode.
inline constexpr std::string_view kFileManagerRequestFailed = "File manager request failed";

inline constexpr std::size_t kMaxRequestNesting = 128;
inline constexpr std::size_t kMaxRequestElements = 10;

// One file-manager server's state; it never changes after the server's start. Each request works
// on its own copy and a new reference to the file session.
struct FileManagerState {
  std::string token;                    // 64 lower-case hexadecimal digits
  std::string origin;                   // "http://127.0.0.1:" and the port
  std::filesystem::path default_folder; // default_local_folder at the session's start
  WorkerFileSessionPtr file_session;
};

// One request of the window. Absent members take these defaults.
struct Request {
  std::string action;                // required
  std::string path;                  // a local folder ("send": of the local file; "browse": the host folder)
  std::string directory;             // the host folder of a transfer or operation
  std::string name;                  // an entry name
  bool replace = false;              // an existing destination may be overwritten
  std::vector<std::string> reveal;   // names a listing must show
  std::string operation;             // explorer operation
  std::string target;                // "copy": destination name; "operation": the new name
  bool remote = false;               // "copy": the source is on the host; "operation": run on the host
  std::uint32_t offset = 0;          // first entry of a listing page
};

// A Request from a parsed body: an object (keys exact and case-sensitive, unknown keys skipped,
// a declared key twice refused, null or another JSON type refused, `offset` an integer from 0 to
// 4,294,967,295) or an array of at most ten elements in the member order above, `action` first.
// Throws Error (a JsonErrorKind) whose text describes the fault.
Request read_file_manager_request(const JsonValue& body);

// The session's default local folder: the receive folder when it is an existing folder, else the
// user's profile folder (USERPROFILE, else HOME), else the current folder. Throws Error when the
// current folder cannot be read.
std::filesystem::path default_local_folder(const FileTransferOptions& options);

// Carries out one action (see the Request's members): "copy", "send", "download" (or
// {"conflict": true}), "local", "locations", "operation", "browse", "status", "pause", "resume",
// "cancel". Checks refuse an action before anything is queued or touched. May block on the disk
// and, for a remote "operation", up to 65 seconds on the host. Throws Error with the display text.
nlohmann::json handle_file_manager_action(const FileManagerState& state, const Request& request);

}  // namespace loomview::files
