#pragma once

// The default data directory: where the local store, the configuration and the host log live
// unless the command line names another folder.

#include <filesystem>
#include <string_view>

namespace loomview::store {

inline constexpr std::string_view kDataDirectoryName = "Loomview";
inline constexpr std::string_view kDataDirectoryUnavailable = "LOCALAPPDATA is unavailable";

// LOCALAPPDATA when set (used as it stands, so an empty value gives the relative "Loomview"), else
// the XDG data home, else HOME/.local/share; each with the Loomview folder. Computes the path only
// and creates nothing. Throws Error "LOCALAPPDATA is unavailable" when none of them resolves.
std::filesystem::path data_directory();

}  // namespace loomview::store
