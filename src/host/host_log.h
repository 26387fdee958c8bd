#pragma once

// The host log: one time-stamped line per event of a hosted session in logs/client.log under the
// default data directory, so that what happened can be read after the fact.

#include "common/clock.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::host {

inline constexpr std::string_view kHostLogSeparator = " host: ";

// logs/client.log under the default data directory (never one given on the command line);
// nothing when the environment names no data directory.
std::optional<std::filesystem::path> client_log_path();

// "<unix seconds> host: <message>\n". Line breaks inside the message become spaces, so that a
// text from a peer cannot start a line of its own.
std::string format_client_log_line(std::uint64_t unix_seconds, std::string_view message);

// Appends one line; never fails towards the caller (a missing folder, a file that cannot be
// opened or a failed write lose the line silently). Opens and closes the file on every call.
void append_client_log(std::string_view message);
void append_client_log(std::string_view message, const Clock& clock);

}  // namespace loomview::host
