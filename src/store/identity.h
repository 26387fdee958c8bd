#pragma once

// The installation identity: a Device ID made once for a data directory and kept in
// config/identity.json. Every process that needs it reads it, or creates it on first use, under an
// exclusive lock on config/identity.lock, so all processes of one data directory see one ID. An
// existing identity file is never rewritten, repaired or replaced.

#include "store/device_id.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace loomview::store {

inline constexpr std::uint32_t kIdentitySchemaVersion = 1;
inline constexpr std::uint64_t kIdentityFileLimit = 4096;
inline constexpr std::string_view kIdentityTooLarge = "Identity file is too large";
inline constexpr std::string_view kIdentityCorrupt = "Identity is corrupt; restore your original identity file";
inline constexpr std::string_view kIdentityUnsupported = "Unsupported identity schema; do not overwrite this file";

struct Identity {
  std::uint32_t schema_version = kIdentitySchemaVersion;
  DeviceId device_id;
};

// The identity of the data directory, read or created (config/ is created with its parents).
// Blocks while another process or thread holds the identity lock.
Identity load_identity(const std::filesystem::path& data_dir);

// The file text as written: pretty-printed, two keys, a final line feed.
std::string identity_file_text(const Identity& identity);
// Reads the file text: exactly the two keys (or an array of the two values); throws the reader's
// error (the caller wraps it as corrupt). The version is not checked here.
Identity parse_identity(std::string_view text);

}  // namespace loomview::store
