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

// Every folder the program makes in the data directory is 0700 and every file 0600; a data
// directory made before (or by hand) is used as it is. When it grants its group or others any
// access, this logs one warning per process naming it. Never fails.
void warn_if_data_directory_open(const std::filesystem::path& data_dir);

}  // namespace loomview::store
