#include "files/remote_browsing.h"

#include "common/error.h"
#include "common/unicode_text.h"
#include "files/file_transfer_worker.h"
#include "platform/user_account.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace loomview::files {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

std::string path_text(const fs::path& path) { return text::replace_invalid_utf8(path.native()); }

proto::FileEntry folder_entry(std::string name) {
  proto::FileEntry e;
  e.set_name(std::move(name));
  e.set_is_directory(true);
  return e;
}

// Opens a folder the host's user named or the controller asked for by absolute path.
BrowsedFolder open_folder(const fs::path& path) {
  platform::Folder folder;
  try {
    folder = platform::Folder::open(path);
  } catch (const Error&) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) fail(kPathNotFolder);
    throw;
  }
  if (folder.metadata().kind != platform::FileKind::directory) fail(kPathNotFolder);
  fs::path canonical = folder.canonical_path();
  return {std::move(folder), std::move(canonical)};
}

// Strict UTF-16 to UTF-8; none for a lone surrogate.
std::optional<std::string> utf8_of(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool passes_name_rule(std::string_view name) {
  try {
    validate_file_name(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

proto::FileOperationResponse server_shares(const std::string& server, const proto::FileOperationRequest& request,
                                           platform::ShareEnumerator& shares) {
  // A server name alone lists its shares; any other operation needs a share first.
  if (request.operation() != "list") fail(kOpenShareFirst);
  // The server's disk shares, call after call until the enumeration is done; names that are not
  // UTF-8 or fail the file-name rule are left out.
  std::u16string wide = u"\\\\";
  for (char c : server) wide += static_cast<char16_t>(c);  // ASCII by the server-name rule
  std::vector<std::pair<std::string, std::string>> found;  // lower-cased key, name
  std::uint32_t resume = 0;
  for (;;) {
    platform::ShareEnumCall call =
        shares.enumerate(wide, platform::kShareInfoLevel, platform::kSharePreferredMaxBytes, resume);
    if (call.status != platform::kShareStatusSuccess && call.status != platform::kShareStatusMoreData) {
      throw Error(cannot_list_shares(shares.status_text(call.status)));
    }
    if (call.entries_read > kMaxSharesPerCall) fail(kInvalidShareResponse);
    if (call.entries_read > 0 && (!call.buffer || call.buffer->size() < call.entries_read)) fail(kInvalidShareResponse);
    for (std::uint32_t i = 0; i < call.entries_read; ++i) {
      const platform::ShareInfo1& share = (*call.buffer)[i];
      if ((share.type & platform::kShareTypeMask) != platform::kShareTypeDisk) continue;
      if (share.name.size() > kMaxShareNameUnits) fail(kInvalidShareName);
      std::optional<std::string> name = utf8_of(share.name);
      if (!name || !passes_name_rule(*name)) continue;
      if (found.size() == kMaxShares) fail(kTooManyShares);
      found.emplace_back(text::to_lower_full(*name), std::move(*name));
    }
    if (call.status == platform::kShareStatusSuccess) break;
    if (call.entries_read == 0) fail(kShareNoProgress);
  }
  // Sorted case-blind by the lower-cased name; stable, so equal keys keep the server's order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // One page of the sorted list from the request's offset.
  proto::FileOperationResponse response;
  response.set_display_path("\\\\" + server);
  const std::size_t start = std::min<std::size_t>(request.offset(), found.size());
  const std::size_t end = std::min(found.size(), start + kSharePageSize);
  for (std::size_t i = start; i < end; ++i) *response.add_entries() = folder_entry(std::move(found[i].second));
  response.set_more(end < found.size());
  return response;
}

Messages on_browse_request(FileExchangeState& state, const proto::FileTransferMessage& message) {
  // Only a host lets its folders be browsed.
  if (!state.is_host) fail(kLocalBrowsingNotShared);
  const proto::FileBrowseRequest& request = message.file_browse_request();
  auto reply = file_message(message.transfer_id());
  auto* response = reply.mutable_file_browse_response();
  response->set_directory(request.directory());
  // An empty folder text lists the host's locations, any other goes through the resolver; a
  // failure is the reply's error, not the session's.
  try {
    if (request.directory().empty()) {
      const proto::FileOperationResponse roots = host_locations_response(state.options);
      for (const auto& e : roots.entries()) *response->add_entries() = e;
    } else {
      const BrowsedFolder folder = resolve_remote_directory(state, request.directory());
      const std::vector<std::string> reveal(request.reveal().begin(), request.reveal().end());
      FileListing listing = list_directory_entries(folder.folder, reveal);
      for (auto& e : listing.entries) *response->add_entries() = std::move(e);
      response->set_truncated(listing.truncated);
    }
  } catch (const std::exception& e) {
    response->clear_entries();
    response->set_truncated(false);
    response->set_error(e.what());
  }
  return {std::move(reply)};
}

proto::FileOperationResponse operate(FileExchangeState& state, const proto::FileOperationRequest& request) {
  // An empty folder text lists the host's locations.
  if (request.operation() == "list" && request.directory().empty()) return host_locations_response(state.options);
  // The capabilities say what the host allows and where its user's folders are.
  if (request.operation() == "capabilities") return capabilities_response(state.options.restrict_navigation);
  // Absolute paths and server paths only where navigation is unrestricted.
  const std::string& directory = request.directory();
  if (!state.options.restrict_navigation && (is_absolute_folder_path(directory) || directory.starts_with("\\\\"))) {
    return list_network_shares(directory, request);
  }
  // Everything else is below Shared or Received.
  const BrowsedFolder folder = resolve_remote_directory(state, directory);
  return apply_file_operation(folder.folder, request);
}

Messages on_operation_request(FileExchangeState& state, const proto::FileTransferMessage& message) {
  // Only a host exposes its files to operations.
  if (!state.is_host) fail(kLocalFilesNotExposed);
  auto reply = file_message(message.transfer_id());
  // A failed operation is the reply's error, not the session's.
  try {
    proto::FileOperationResponse response = operate(state, message.file_operation_request());
    reply.mutable_file_operation_response()->Swap(&response);
  } catch (const std::exception& e) {
    proto::FileOperationResponse failed;
    failed.set_error(e.what());
    *reply.mutable_file_operation_response() = std::move(failed);
  }
  return {std::move(reply)};
}

Messages on_browse_response(FileExchangeState& state, const proto::FileTransferMessage& message) {
  // A reply to no browse we are waiting for is dropped.
  if (!state.pending_browse_id || *state.pending_browse_id != message.transfer_id()) return {};
  state.pending_browse_id.reset();
  const proto::FileBrowseResponse& response = message.file_browse_response();
  // A hostile host's names never reach the record.
  if (static_cast<std::size_t>(response.entries_size()) > kMaxBrowseEntries) fail(kTooManyDirectoryEntries);
  for (const auto& entry : response.entries()) validate_file_name(entry.name());
  // The listing is handed over with a new generation, so the window redraws.
  BrowseResult result{response.directory(), {response.entries().begin(), response.entries().end()},
                      response.error(), response.truncated()};
  std::lock_guard lock(state.status->mutex);
  state.status->record.remote = std::move(result);
  ++state.status->record.browser_generation;
  return {};
}

Messages on_operation_response(FileExchangeState& state, const proto::FileTransferMessage& message) {
  // A reply to no operation we are waiting for is dropped.
  auto it = state.pending_operations.find(message.transfer_id());
  if (it == state.pending_operations.end()) return {};
  PendingOperation operation = std::move(it->second);
  state.pending_operations.erase(it);
  const proto::FileOperationResponse& response = message.file_operation_response();
  // Too many entries, the host's own error, or a listed name that fails the file-name rule: the
  // operation is answered with that text instead of the listing.
  if (static_cast<std::size_t>(response.entries_size()) > kMaxBrowseEntries) {
    deliver_operation_result(operation, std::string(kTooManyEntries));
  } else if (!response.error().empty()) {
    deliver_operation_result(operation, response.error());
  } else {
    try {
      for (const auto& entry : response.entries()) validate_file_name(entry.name());
      deliver_operation_result(operation, response);
    } catch (const Error& e) {
      deliver_operation_result(operation, std::string(e.what()));
    }
  }
  return {};
}

}  // namespace

std::string cannot_list_shares(std::string_view system_text) {
  return fmt::format("Cannot list network shares: {}. Enter \\\\server\\share directly if browsing is restricted.",
                     system_text);
}

bool is_absolute_folder_path(std::string_view path) { return path.starts_with('/'); }

BrowsedFolder validate_folder_path(std::string_view path) {
  // Empty, too long, or holding NUL: no path at all.
  if (path.empty() || path.size() > kMaxFolderPathBytes || path.find('\0') != std::string_view::npos) {
    fail(kInvalidDirectoryPath);
  }
  // Only absolute paths: nothing is resolved against the host process's working folder.
  if (!is_absolute_folder_path(path)) fail(kChooseAbsolutePath);
  // Linux paths carry no drive, UNC or device prefix; only the components are read.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (path.substr(start, slash - start) == "..") fail(kParentTraversal);
    start = slash + 1;
  }
  // Opened as a folder; a path that names a file says so.
  return open_folder(fs::path(std::string(path)));
}

BrowsedFolder resolve_remote_directory(const FileExchangeState& state, std::string_view path) {
  // Only a host resolves folder texts.
  if (!state.is_host) fail(kOnlyHostExposes);
  // An absolute path where navigation is unrestricted.
  if (!state.options.restrict_navigation && is_absolute_folder_path(path)) return validate_folder_path(path);
  // Otherwise the first component names the root and the rest is below it.
  const std::size_t slash = path.find('/');
  const std::string_view root = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  // The shared folder, when one is set.
  if (root == kSharedRoot) {
    if (!state.options.share_dir) fail(kNoShareDir);
    return browse_directory(*state.options.share_dir, rest);
  }
  // The receive folder, made on first use.
  if (root == kReceivedRoot) {
    platform::Folder::create_all(state.options.receive_dir);
    return browse_directory(state.options.receive_dir, rest);
  }
  // No other root exists.
  fail(kChooseRoot);
}

std::optional<fs::path> user_profile_folder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return fs::path(value);
  }
  return std::nullopt;
}

fs::path user_home_directory() {
  if (auto profile = user_profile_folder()) return *profile;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (!ec) return current;
  return ".";
}

std::vector<fs::path> list_known_locations() {
  const fs::path home = user_home_directory();
  std::vector<fs::path> kept;
  for (const fs::path& candidate : {home, home / "Desktop", home / "Documents", home / "Downloads"}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) kept.push_back(candidate);
  }
  for (const fs::path& root : platform::drive_roots()) kept.push_back(root);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::string user_name_or_unknown(const std::optional<std::string>& name) {
  if (!name || !text::is_valid_utf8(*name)) return std::string(kUnknownUser);
  return *name;
}

std::optional<std::string> bare_server_name(std::string_view path) {
  if (!path.starts_with("\\\\")) return std::nullopt;
  std::string_view rest = path.substr(2);
  while (rest.ends_with('\\')) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > kMaxServerNameBytes) return std::nullopt;
  bool alnum = false;
  for (char c : rest) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '.' && c != '_') return std::nullopt;
    alnum = alnum || letter_or_digit;
  }
  if (!alnum) return std::nullopt;
  return std::string(rest);
}

proto::FileOperationResponse list_network_shares(std::string_view path, const proto::FileOperationRequest& request,
                                                 platform::ShareEnumerator& shares) {
  // A bare server name lists its shares.
  if (auto server = bare_server_name(path)) return server_shares(*server, request, shares);
  // Anything else is an absolute folder path.
  const BrowsedFolder folder = validate_folder_path(path);
  return apply_file_operation(folder.folder, request);
}

proto::FileOperationResponse capabilities_response(bool restrict_navigation) {
  proto::FileOperationResponse response;
  response.set_display_path(std::string(kExplorerProtocol));
  response.set_user_name(user_name_or_unknown(platform::current_user_name()));
  if (!restrict_navigation) {
    for (const fs::path& location : list_known_locations()) response.add_locations(path_text(location));
    response.set_home_directory(path_text(user_home_directory()));
  }
  response.set_native_paths(!restrict_navigation);
  response.set_supports_pause(true);
  return response;
}

proto::FileOperationResponse host_locations_response(const FileTransferOptions& options) {
  proto::FileOperationResponse response;
  *response.add_entries() = folder_entry(std::string(kReceivedRoot));
  if (options.share_dir) *response.add_entries() = folder_entry(std::string(kSharedRoot));
  response.set_display_path(std::string(kHostLocations));
  return response;
}

Messages handle_browsing_message(FileExchangeState& state, const proto::FileTransferMessage& message) {
  using M = proto::FileTransferMessage;
  switch (message.message_case()) {
    case M::kFileBrowseRequest:
      return on_browse_request(state, message);
    case M::kFileOperationRequest:
      return on_operation_request(state, message);
    case M::kFileBrowseResponse:
      return on_browse_response(state, message);
    case M::kFileOperationResponse:
      return on_operation_response(state, message);
    default:
      return {};
  }
}

}  // namespace loomview::files
