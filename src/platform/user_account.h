#pragma once

// Who this process runs as and where this computer's drives start, for the starting points a file
// browser offers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loomview::platform {

// The logon name of the user the process runs as; none when it cannot be read. The bytes are the
// system's (not necessarily UTF-8).
std::optional<std::string> current_user_name();

// The root folder of each drive of this computer. On Linux there is one tree: "/".
std::vector<std::filesystem::path> drive_roots();

}  // namespace loomview::platform
