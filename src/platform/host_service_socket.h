#pragma once

// The local stream socket of the privileged host service and the record the service keeps of its
// own state. The service is trusted only through what the kernel says about the socket's peer and
// who owns the record, so these calls report exactly that.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace loomview::platform {

enum class LocalConnectStatus { connected, busy, failed };

struct LocalConnect {
  LocalConnectStatus status = LocalConnectStatus::failed;
  int handle = -1;         // an open, blocking, close-on-exec stream socket when connected
  std::error_code error;   // why not, otherwise
};

// One connection attempt without waiting: busy when the service's backlog is full.
LocalConnect connect_local_stream(const std::filesystem::path& path);

// Closes a handle from connect_local_stream that was not handed on.
void close_local_stream(int handle);

struct PeerIdentity {
  std::int64_t pid = 0;
  std::uint32_t uid = 0;
};

// The process at the other end of a connected local socket, as the kernel recorded it.
// Throws std::system_error when it cannot be read.
PeerIdentity local_stream_peer(int handle);

struct OwnedFile {
  bool found = false;
  std::string contents;
  std::uint32_t owner_uid = 0;
  bool writable_by_others = false;  // group or world may write it
  std::error_code error;            // set when the file exists but cannot be read
};

// Reads a small file together with its owner (from the opened file, not a second look-up).
// Files longer than max_bytes are refused with EFBIG.
OwnedFile read_owned_file(const std::filesystem::path& path, std::size_t max_bytes);

std::uint32_t current_user_id();
std::int64_t current_process_id();

}  // namespace loomview::platform
