#pragma once

// The browsing half of the file exchange: the host's folders as the controller's File Transfer
// window sees them. Until the host exposes its folders, every folder request is answered with the
// refusal for an unknown root.

#include "files/file_exchange.h"

#include <filesystem>
#include <string_view>

namespace loomview::files {

inline constexpr std::string_view kOnlyHostExposes = "Only the host exposes remote directories";
inline constexpr std::string_view kChooseRoot = "Choose Shared or Received on the host";
inline constexpr std::string_view kLocalBrowsingNotShared = "Local browsing is not shared with the host";
inline constexpr std::string_view kLocalFilesNotExposed = "Local filesystem is not exposed to the host";
inline constexpr std::string_view kTooManyDirectoryEntries = "Too many directory entries";
inline constexpr std::string_view kTooManyEntries = "Too many entries";
inline constexpr std::size_t kMaxBrowseEntries = 2'000;

// The folder a remote path names on the host. Throws Error.
std::filesystem::path resolve_remote_directory(const FileExchangeState& state, std::string_view path);

// Browse and operation requests and their responses. Throws Error.
Messages handle_browsing_message(FileExchangeState& state, const proto::FileTransferMessage& message);

}  // namespace loomview::files
