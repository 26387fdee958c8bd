#pragma once

// Open folders and files, and the calls made relative to an open folder. A name handed to a Folder
// is one component inside it: every call works on the folder's handle, never on a path text, so a
// folder renamed or a link swapped in after a check is never walked through. Calls on a name never
// follow a symbolic link at that name (opening one fails, metadata describes the link itself).
//
// Failures throw loomview::Error with the system's text and a FileErrorKind (common/atomic_file.h):
// not_found, already_exists, too_large (the file-size limit of the process), other.

#include "common/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::platform {

// What a name or a handle refers to. `other` covers FIFOs, sockets and device nodes, which file
// exchange never lists, opens for reading or writes.
enum class FileKind { regular, directory, symlink, other };

struct FileMetadata {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;          // bytes; 0 for anything but regular files and links
  std::int64_t modified_ns = 0;    // last write, nanoseconds since 1970-01-01 UTC (negative before)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool same_file(const FileMetadata& other) const { return device == other.device && inode == other.inode; }
};

// Permissions of a part file while it is being written (the owner alone), and of a finished file:
// 0666 less the process's umask.
inline constexpr unsigned kTemporaryFileMode = 0600;
unsigned normal_file_mode();

// Whether opening a path follows a symbolic link at its last component or fails there.
enum class LastLink { follow, refuse };

// An open file; move-only, closed by the destructor.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile();
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Opens path for reading, following links unless told not to. The open never waits
  // (non-blocking, and a terminal never becomes the controlling one), so a FIFO or a device at path
  // cannot hang the caller; the caller checks metadata().kind before reading.
  static OpenFile open_for_reading(const std::filesystem::path& path, LastLink last = LastLink::follow);
  // Opens path for writing only, creating it with mode or emptying the file there; a link at path
  // fails and is never written through.
  static OpenFile create_replacing(const std::filesystem::path& path, unsigned mode);

  bool is_open() const { return fd_ >= 0; }
  FileMetadata metadata() const;

  // Reads up to size bytes at the current position; 0 at the end of the file.
  std::size_t read_some(char* data, std::size_t size);
  // Writes all of data at the current position, or at offset (leaving the position alone).
  void write_all(std::string_view data);
  void write_all_at(std::uint64_t offset, std::string_view data);
  // Cuts the file to size bytes.
  void truncate(std::uint64_t size);
  // Moves the position back to the start.
  void rewind();
  // The current position.
  std::uint64_t position() const;
  // Flushes the file's data and metadata to disk.
  void sync();
  void set_mode(unsigned mode);
  // Takes the exclusive advisory lock of the open file (flock) without waiting: false when another
  // open of the file holds it. The lock lasts until the handle is closed (a process's end too).
  bool try_lock();
  void close() noexcept;
  // Closes the file and throws when the system reports a failure (the data may not have reached
  // the disk); the handle is closed either way.
  void close_reporting_failure();

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  friend class Folder;
  int fd_ = -1;
};

// The names in a folder, one at a time, in the order the file system gives them ("." and ".."
// left out). Names are raw bytes and may not be UTF-8.
class FolderEntries {
 public:
  ~FolderEntries();
  FolderEntries(FolderEntries&& other) noexcept;
  FolderEntries& operator=(FolderEntries&&) = delete;
  FolderEntries(const FolderEntries&) = delete;

  // The next name; none at the end. A failing read throws.
  std::optional<std::string> next();
  // What the enumeration itself said the last name was, when it said (no metadata is read); a
  // hint only: the name may have changed since.
  std::optional<FileKind> last_kind() const { return last_kind_; }

 private:
  explicit FolderEntries(void* dir) : dir_(dir) {}
  friend class Folder;
  void* dir_;
  std::optional<FileKind> last_kind_;
};

// An open folder; move-only, closed by the destructor.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens a folder by path, following links: for paths this computer's user configured or chose.
  // A path that is not a folder fails with the system's "Not a directory".
  static Folder open(const std::filesystem::path& path);

  // Creates path with every missing parent (following links), like `mkdir -p`.
  static void create_all(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  Folder duplicate() const;

  // The folder's own final path as the system reports it for the handle. Names that are not
  // UTF-8 stay as they are (raw bytes).
  std::filesystem::path canonical_path() const;
  FileMetadata metadata() const;

  // The metadata of name itself (a link is described, not followed); none when it does not exist.
  std::optional<FileMetadata> entry_metadata(std::string_view name) const;

  // Opens the folder called name; a link or anything else than a folder at name fails.
  Folder open_subfolder(std::string_view name) const;

  // Opens name for reading without following a link at it and without waiting (see
  // OpenFile::open_for_reading); the caller checks the handle's kind.
  OpenFile open_file(std::string_view name) const;

  // Creates name as a new file for reading and writing with mode; fails with already_exists when
  // the name is taken (a link at name included).
  OpenFile create_new_file(std::string_view name, unsigned mode) const;

  // Moves from onto to in this folder without ever replacing: false when to exists. Atomic where
  // the file system can; elsewhere a hard link then removing from.
  bool rename_no_replace(std::string_view from, std::string_view to) const;
  // Moves from onto to in this folder, replacing a file at to.
  void rename_replace(std::string_view from, std::string_view to) const;

  // Creates one folder; an existing name fails with already_exists.
  void make_folder(std::string_view name) const;
  // Removes a name that is not a folder (a link is removed, not followed).
  void remove_file(std::string_view name) const;
  // Removes an empty folder.
  void remove_folder(std::string_view name) const;

  FolderEntries entries() const;

  // Makes the folder's entries (new names, moves) durable.
  void sync() const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace loomview::platform
