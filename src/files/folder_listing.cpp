#include "files/folder_listing.h"

#include "common/atomic_file.h"
#include "common/unicode_text.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::FileMetadata;
using platform::Folder;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// Names a listing can show: the rule's (which also wants UTF-8).
bool listable_name(std::string_view name) {
  try {
    validate_file_name(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

bool is_part_file(std::string_view name) { return name.starts_with(kPartFilePrefix); }

// The metadata of an enumerated name; a name that vanished since counts as a failed read.
FileMetadata enumerated_metadata(const Folder& folder, std::string_view name) {
  auto meta = folder.entry_metadata(name);
  if (!meta) throw system_file_error(ENOENT);
  return *meta;
}

proto::FileEntry entry_of(std::string name, const FileMetadata& meta) {
  proto::FileEntry e;
  const bool dir = meta.kind == FileKind::directory;
  e.set_name(std::move(name));
  e.set_size(dir ? 0 : meta.size);
  e.set_is_directory(dir);
  e.set_modified(modified_unix_seconds(meta));
  return e;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::uint64_t modified_unix_seconds(const FileMetadata& metadata) {
  return metadata.modified_ns < 0 ? 0 : static_cast<std::uint64_t>(metadata.modified_ns / 1'000'000'000);
}

// ---- shared folder

platform::OpenFile open_shared_file(const fs::path& shared_dir, std::string_view name) {
  validate_file_name(name);
  Folder folder;
  try {
    folder = Folder::open(shared_dir);
  } catch (const Error& e) {
    std::error_code ec;
    const auto status = fs::status(shared_dir, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) fail(kSharedNotDirectory);
    throw Error(std::string(kCannotOpenSharedDir), e);
  }
  return open_shared_file(folder, name);
}

platform::OpenFile open_shared_file(const Folder& folder, std::string_view name) {
  validate_file_name(name);
  const auto meta = folder.entry_metadata(name);
  if (!meta) throw system_file_error(ENOENT);
  if (meta->kind == FileKind::symlink) fail(kLinksNotShared);
  if (meta->kind != FileKind::regular) fail(kOnlyRegularShared);
  // Opened without following a link and without waiting, then checked to be what was looked at.
  platform::OpenFile file = folder.open_file(name);
  const FileMetadata opened = file.metadata();
  if (opened.kind != FileKind::regular || !opened.same_file(*meta)) fail(kOnlyRegularShared);
  return file;
}

FileListing list_directory_files(const fs::path& shared_dir) {
  const Folder folder = Folder::open(shared_dir);
  FileListing out;
  auto entries = folder.entries();
  while (auto name = entries.next()) {
    if (!listable_name(*name)) continue;
    platform::OpenFile file;
    try {
      file = open_shared_file(folder, *name);
    } catch (const Error&) {
      continue;
    }
    const FileMetadata opened = file.metadata();
    if (opened.size > kMaxTransferSize) continue;
    if (out.entries.size() == kSharedListLimit) {
      out.truncated = true;
      break;
    }
    proto::FileEntry e;
    e.set_name(std::move(*name));
    e.set_size(opened.size);
    out.entries.push_back(std::move(e));
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const proto::FileEntry& a, const proto::FileEntry& b) { return a.name() < b.name(); });
  return out;
}

// ---- browsing

BrowsedFolder browse_directory(const fs::path& root, std::string_view relative) {
  Folder root_folder = Folder::open(root);
  const fs::path root_path = root_folder.canonical_path();
  if (relative.empty()) return {std::move(root_folder), root_path};
  if (relative.size() > kMaxBrowsePathBytes) fail(kBrowsePathTooLong);

  Folder current = root_folder.duplicate();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view piece = relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start);
    validate_file_name(piece);
    const auto meta = current.entry_metadata(piece);
    if (!meta) throw system_file_error(ENOENT);
    if (meta->kind != FileKind::directory) fail(kOnlyRealDirectories);
    current = current.open_subfolder(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  fs::path path = current.canonical_path();
  if (!inside(path, root_path)) fail(kOutsideRoot);
  return {std::move(current), std::move(path)};
}

// ---- pane listing

FileListing list_directory_entries(const Folder& folder, std::span<const std::string> reveal) {
  if (reveal.size() > kMaxRevealNames) fail(kTooManyReveal);
  FileListing out;
  std::set<std::string, std::less<>> listed;
  for (const auto& name : reveal) {
    validate_file_name(name);
    if (listed.contains(name)) continue;
    std::optional<FileMetadata> meta;
    try {
      meta = folder.entry_metadata(name);
    } catch (const Error&) {
      continue;
    }
    if (!meta || meta->kind != FileKind::regular) continue;
    out.entries.push_back(entry_of(name, *meta));
    listed.insert(name);
  }

  auto entries = folder.entries();
  while (auto name = entries.next()) {
    if (listed.contains(*name) || is_part_file(*name) || !listable_name(*name)) continue;
    const FileMetadata meta = enumerated_metadata(folder, *name);
    if (meta.kind != FileKind::regular && meta.kind != FileKind::directory) continue;
    if (out.entries.size() >= kPaneListLimit) {
      out.truncated = true;
      break;
    }
    out.entries.push_back(entry_of(std::move(*name), meta));
  }

  std::vector<std::pair<std::string, proto::FileEntry>> keyed;
  keyed.reserve(out.entries.size());
  for (auto& e : out.entries) keyed.emplace_back(text::to_lower_full(e.name()), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_directory() != b.second.is_directory()) return a.second.is_directory();
    return a.first < b.first;
  });
  out.entries.clear();
  for (auto& [key, e] : keyed) out.entries.push_back(std::move(e));
  return out;
}

// ---- explorer operations

proto::FileOperationResponse apply_file_operation(const Folder& folder, const proto::FileOperationRequest& request) {
  const fs::path path = folder.canonical_path();
  if (folder.metadata().kind != FileKind::directory) fail(kNotAFolder);
  proto::FileOperationResponse response;
  response.set_display_path(text::replace_invalid_utf8(path.native()));

  const std::string& op = request.operation();
  if (op == "list") {
    std::uint64_t counted = 0;
    auto entries = folder.entries();
    while (auto name = entries.next()) {
      // Names another system could not hold are left out rather than failing the whole page.
      if (is_part_file(*name) || !listable_name(*name)) continue;
      // Entries before the page are only counted: the enumeration's own kind spares their metadata
      // reads, which would make a late page cost a read of every entry before it.
      if (counted < request.offset()) {
        const std::optional<FileKind> hint = entries.last_kind();
        const FileKind kind = hint ? *hint : enumerated_metadata(folder, *name).kind;
        if (kind == FileKind::regular || kind == FileKind::directory) ++counted;
        continue;
      }
      const FileMetadata meta = enumerated_metadata(folder, *name);
      if (meta.kind != FileKind::regular && meta.kind != FileKind::directory) continue;
      ++counted;
      if (static_cast<std::size_t>(response.entries_size()) == kListPageSize) {
        response.set_more(true);
        break;
      }
      *response.add_entries() = entry_of(std::move(*name), meta);
    }
    return response;
  }

  const std::string& name = request.name();
  validate_file_name(name);
  if (op == "mkdir") {
    folder.make_folder(name);
    return response;
  }
  const auto meta = folder.entry_metadata(name);
  if (!meta) {
    if (op == "info") return response;
    throw system_file_error(ENOENT);
  }
  if (meta->kind == FileKind::symlink) fail(kLinksNotSupported);
  const bool is_dir = meta->kind == FileKind::directory;
  if (op == "info") {
    *response.add_entries() = entry_of(name, *meta);
  } else if (op == "rename") {
    validate_file_name(request.new_name());
    if (is_dir) fail(kFolderRenameUnsupported);
    if (!folder.rename_no_replace(name, request.new_name())) throw system_file_error(EEXIST);
  } else if (op == "delete") {
    if (is_dir) {
      folder.remove_folder(name);
    } else {
      folder.remove_file(name);
    }
  } else {
    fail(kUnsupportedOperation);
  }
  return response;
}

}  // namespace loomview::files
