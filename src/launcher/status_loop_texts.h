#pragma once

// Texts the status loop and the actions share: the status line of a failed action, the lines of
// logs/client.log and the last-connection summary.

#include "common/clock.h"
#include "common/error.h"
#include "store/records.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::launcher {

// The fixed text shown for a failed action; never the error itself. error_text is the error's own
// message, without its causes.
std::string humanize_launcher_error(std::string_view action, std::string_view error_text);

// Appends "<unix seconds> <category>: <message>\n" to logs/client.log under data_dir, message being
// the error with its causes. Carriage returns and line feeds become spaces, so a server's text
// cannot forge a line. Never fails; a line that cannot be written is lost.
void append_launcher_log(const std::filesystem::path& data_dir, std::string_view category, const Error& error,
                         const Clock& clock = system_clock());

// "Last connection: ..." from the first device of the store's order that has a last connection.
std::string describe_last_connection(const std::vector<store::SavedDevice>& devices);

}  // namespace loomview::launcher
