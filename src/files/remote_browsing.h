#pragma once

// The browsing half of the file exchange ("explorer-v1"): the host answers folder listings, file
// operations and its capabilities under its navigation rules; the controller checks every answer
// before a name in it can become a local path.
//
// A host exposes two roots, "Received" (its receive folder) and "Shared" (its --share-dir), and,
// unless navigation is restricted, any absolute folder path and the disk shares of a server. A
// remote folder text reaches the disk only through resolve_remote_directory (below a root, one
// checked name at a time) or validate_folder_path (an absolute path), and comes back as an open
// folder that the listing or operation then uses; a name only ever through the file-name rule.
//
// Linux forms: a path is absolute when it begins with "/"; "/" is the only drive root; the home
// folder is USERPROFILE, else HOME; "\\server" asks for that server's shares (which this system
// cannot enumerate), while "\\server\share\dir" is not an absolute path here.

#include "files/file_exchange.h"
#include "files/folder_listing.h"
#include "platform/share_enumerator.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::files {

inline constexpr std::string_view kExplorerProtocol = "explorer-v1";
inline constexpr std::string_view kHostLocations = "Host locations";
inline constexpr std::string_view kReceivedRoot = "Received";
inline constexpr std::string_view kSharedRoot = "Shared";
inline constexpr std::string_view kUnknownUser = "Unknown";

inline constexpr std::string_view kOnlyHostExposes = "Only the host exposes remote directories";
inline constexpr std::string_view kChooseRoot = "Choose Shared or Received on the host";
inline constexpr std::string_view kLocalBrowsingNotShared = "Local browsing is not shared with the host";
inline constexpr std::string_view kLocalFilesNotExposed = "Local filesystem is not exposed to the host";
inline constexpr std::string_view kTooManyDirectoryEntries = "Too many directory entries";
inline constexpr std::string_view kTooManyEntries = "Too many entries";
inline constexpr std::string_view kInvalidDirectoryPath = "Invalid directory path";
inline constexpr std::string_view kChooseAbsolutePath = "Choose an absolute folder path";
inline constexpr std::string_view kParentTraversal = "Parent traversal is not accepted; navigate with Up";
inline constexpr std::string_view kPathNotFolder = "Path is not a folder";
inline constexpr std::string_view kOpenShareFirst = "Open a network share before performing file operations";
inline constexpr std::string_view kInvalidShareResponse = "Invalid network share response";
inline constexpr std::string_view kInvalidShareName = "Invalid share name";
inline constexpr std::string_view kTooManyShares = "Too many network shares";
inline constexpr std::string_view kShareNoProgress = "Network share enumeration made no progress";

inline constexpr std::size_t kMaxBrowseEntries = 2'000;
inline constexpr std::size_t kMaxFolderPathBytes = 32'768;
inline constexpr std::size_t kMaxServerNameBytes = 255;
inline constexpr std::size_t kMaxShareNameUnits = 255;
inline constexpr std::size_t kMaxSharesPerCall = 4'096;
inline constexpr std::size_t kMaxShares = 100'000;
inline constexpr std::size_t kSharePageSize = 2'000;

// "Cannot list network shares: {}. Enter \\server\share directly if browsing is restricted."
std::string cannot_list_shares(std::string_view system_text);

// Linux: a leading "/".
bool is_absolute_folder_path(std::string_view path);

// An absolute folder path checked and opened (following links, as the host's user could): 1 to
// 32,768 bytes without NUL ("Invalid directory path"), absolute ("Choose an absolute folder
// path"), no ".." component ("Parent traversal is not accepted; navigate with Up"), an existing
// folder ("Path is not a folder", or the system's error). Returns the open folder and its
// canonical path. Throws Error.
BrowsedFolder validate_folder_path(std::string_view path);

// The host's folder for a remote folder text: "Received[/rel]" (the receive folder, created with
// its parents first), "Shared[/rel]" (the shared folder; "Host has not configured --share-dir"
// without one), and with navigation not restricted an absolute path (validate_folder_path). Any
// other text gives "Choose Shared or Received on the host"; on the controller every text gives
// "Only the host exposes remote directories". Throws Error.
BrowsedFolder resolve_remote_directory(const FileExchangeState& state, std::string_view path);

// USERPROFILE, else HOME (set and not empty); none without either.
std::optional<std::filesystem::path> user_profile_folder();
// The profile folder, else the current folder, else ".".
std::filesystem::path user_home_directory();
// The home folder and its Desktop, Documents and Downloads when they are folders, and the drive
// roots; in path order (component by component), each once.
std::vector<std::filesystem::path> list_known_locations();
// The user's logon name when it is valid UTF-8, else "Unknown".
std::string user_name_or_unknown(const std::optional<std::string>& name);

// The server name of "\\name" (trailing backslashes dropped): 1 to 255 bytes of ASCII letters,
// digits, "-", "." and "_" with at least one letter or digit; none for anything else.
std::optional<std::string> bare_server_name(std::string_view path);

// For a bare server ("\\name"): with operation "list", a page of its disk shares (2,000 from
// `offset`, sorted by lower-cased name, `more` when some remain, display_path "\\name"); any
// other operation gives "Open a network share before performing file operations". Any other path:
// validate_folder_path, then apply_file_operation there. Throws Error.
proto::FileOperationResponse list_network_shares(std::string_view path, const proto::FileOperationRequest& request,
                                                 platform::ShareEnumerator& shares = platform::system_share_enumerator());

// The answer to "capabilities": "explorer-v1", the user name, pause supported; with navigation not
// restricted also the known locations, the home folder and native_paths.
proto::FileOperationResponse capabilities_response(bool restrict_navigation);
// The answer to "list" of "": the root entries "Received", then "Shared" when one is configured.
proto::FileOperationResponse host_locations_response(const FileTransferOptions& options);

// Browse and operation requests (the host answers them) and their responses (the controller
// checks them). Errors of a request the controller gets, and of a browse response, are thrown for
// the driver to report as a cancel; every other failure travels in the response's error field or
// goes to the waiting operation.
Messages handle_browsing_message(FileExchangeState& state, const proto::FileTransferMessage& message);

}  // namespace loomview::files
