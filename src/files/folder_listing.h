#pragma once

// Blocking folder work of file exchange on this computer: the files a shared folder offers and the
// opening of one of them, the resolution of a folder below a browsing root, the listing of a folder
// for an explorer pane, and the explorer operations (list, info, mkdir, rename, delete).
//
// Folders travel as open handles: browse_directory hands back the folder it opened, and the pane
// listing and the operations work on that handle, so a link swapped in after a check is never
// followed. Every name is one component that passes the file-name rule. Symbolic links, FIFOs,
// sockets and devices appear in no listing and are never opened for reading. Errors are thrown as
// loomview::Error with the texts below, the file-name rule's, or the system's.

#include "files/transfer_file.h"
#include "platform/folder.h"
#include "proto/session_message.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::files {

inline constexpr std::size_t kSharedListLimit = 100;
inline constexpr std::size_t kPaneListLimit = 2'000;
inline constexpr std::size_t kMaxRevealNames = 2'000;
inline constexpr std::size_t kListPageSize = 2'000;
inline constexpr std::size_t kMaxBrowsePathBytes = 4'096;

inline constexpr std::string_view kCannotOpenSharedDir = "Cannot open shared directory";
inline constexpr std::string_view kSharedNotDirectory = "Shared path is not a directory";
inline constexpr std::string_view kLinksNotShared = "Reparse points are not shared";
inline constexpr std::string_view kOnlyRegularShared = "Only regular shared files are available";
inline constexpr std::string_view kBrowsePathTooLong = "Directory path is too long";
inline constexpr std::string_view kOnlyRealDirectories = "Only real directories can be browsed";
inline constexpr std::string_view kOutsideRoot = "Directory is outside the configured root";
inline constexpr std::string_view kTooManyReveal = "Too many files to reveal";
inline constexpr std::string_view kNotAFolder = "Destination is not a folder";
inline constexpr std::string_view kLinksNotSupported = "Symbolic links and reparse points are not supported";
inline constexpr std::string_view kFolderRenameUnsupported = "Folder rename is not supported";
inline constexpr std::string_view kUnsupportedOperation = "Unsupported file operation";

struct FileListing {
  std::vector<proto::FileEntry> entries;
  bool truncated = false;  // more entries existed than the limit allowed
};

// A folder opened for browsing and its canonical path.
struct BrowsedFolder {
  platform::Folder folder;
  std::filesystem::path path;
};

// Whole seconds since 1970 of the last write; 0 before 1970.
std::uint64_t modified_unix_seconds(const platform::FileMetadata& metadata);

// The regular files of the shared folder that can be sent: names that pass the rule, files of at
// most 1 TiB that open_shared_file opens; at most 100 (then truncated), sorted by name bytes, with
// size, modified 0 and is_directory false.
FileListing list_directory_files(const std::filesystem::path& shared_dir);

// Opens name in the shared folder for prepare_outgoing_file. The folder must open as a folder
// ("Cannot open shared directory" with the system's cause, "Shared path is not a directory").
platform::OpenFile open_shared_file(const std::filesystem::path& shared_dir, std::string_view name);

// Opens name in an open folder for reading: the name's own metadata (not following a link) must
// show a regular file (a link gives "Reparse points are not shared", anything else "Only regular
// shared files are available"), and the opened handle must be that same regular file. Opening
// never waits.
platform::OpenFile open_shared_file(const platform::Folder& folder, std::string_view name);

// Resolves a '/'-separated path below root, one checked name at a time, each a real folder (not a
// link) opened relative to the one before. An empty path gives the root itself. The result lies
// inside the root's canonical path by whole components.
BrowsedFolder browse_directory(const std::filesystem::path& root, std::string_view relative);

// A folder's listing for an explorer pane: the regular files named in reveal first (at most
// 2,000 names, each passing the rule; missing or other names skipped), then the folder's entries
// up to 2,000 in all (then truncated), leaving out part files, links, special files and names
// that fail the rule. Folders first, then by Unicode lower-cased name; ties keep their order.
FileListing list_directory_entries(const platform::Folder& folder, std::span<const std::string> reveal);

// One explorer operation on an open folder: `list` (2,000 entries a page from `offset`, in
// enumeration order, `more` when entries remain; names that fail the rule are left out and not
// counted), `info`, `mkdir`, `rename` (files only, never replacing) and `delete` (files, and empty
// folders). display_path is the folder's canonical path, non-UTF-8 bytes as U+FFFD; the fields a
// caller owns (error, user_name, locations, home_directory, native_paths, supports_pause) are
// left empty or false.
proto::FileOperationResponse apply_file_operation(const platform::Folder& folder,
                                                  const proto::FileOperationRequest& request);

}  // namespace loomview::files
