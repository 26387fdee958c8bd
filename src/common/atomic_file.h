#pragma once

// Whole-file writes that never leave a half-written target, and reads that check the size first.
//
// A write goes to a fresh temporary file ".tmp" + six random letters or digits in the target's own
// folder (created new, another name drawn when one is taken), is flushed to disk, and is then moved
// onto the target. On any failure after its creation the temporary file is removed, so the target
// is either untouched or complete.

#include "common/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace loomview {

// The kind carried by the errors of this file and of file_lock.h.
enum class FileErrorKind { not_found, already_exists, too_large, other };

// Message prefix of a failed move of the temporary file onto its target.
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";

// Default permissions of written files (the process umask still applies).
inline constexpr std::filesystem::perms kDefaultFilePerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;
// For files that hold secrets: the owner alone.
inline constexpr std::filesystem::perms kPrivateFilePerms =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// An Error for a system error number: the system's text, kind not_found / already_exists / other.
Error system_file_error(int errno_value);

// Folders of the data directory hold accounts, history and keys: each folder made here (path and
// every missing parent) is created 0700 (the umask may only narrow it). Existing folders are left
// as they are; a name on the way that exists as something else than a folder fails with the
// system's "Not a directory".
void create_private_directories(const std::filesystem::path& path);

// Creates path as an empty file for the owner alone (0600) when nothing is there, so that a
// library that opens it next (SQLite, whose own files copy its mode) never makes it 0644. An
// existing file is left as it is; failures are left to that later open to report.
void create_private_file(const std::filesystem::path& path) noexcept;

// Appends line to a log file in one write (lines of several processes never interleave),
// creating its folders (0700) and the file (0600) when missing. Throws Error when it cannot.
void append_private_log_line(const std::filesystem::path& path, std::string_view line);

// Writes data to target, which must not exist yet: the move never replaces an existing file and
// then fails with "failed to persist temporary file: " and the system's text (kind already_exists).
// The folder is target's parent (the current folder for a bare name); it is not created.
void write_file_no_replace(const std::filesystem::path& target, std::string_view data,
                           std::filesystem::perms mode = kDefaultFilePerms);

// Writes data to target, atomically replacing whatever is there.
void write_file_replace(const std::filesystem::path& target, std::string_view data,
                        std::filesystem::perms mode = kDefaultFilePerms);

// Which files read_file_limited reads: any that opens (a FIFO is read once a writer comes), or only
// a regular file, opened without waiting, anything else failing with kind other unread.
enum class FileToRead { any, regular_only };

// Reads the whole file when it holds at most max_bytes. The size is checked before anything is
// read (and again while reading, for a file that grows); a larger file fails with
// too_large_message (kind too_large). A missing file fails with kind not_found.
std::string read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes,
                              std::string_view too_large_message, FileToRead which = FileToRead::any);

}  // namespace loomview
