#pragma once

// Texts the status loop and the actions share: the lines of logs/client.log and the
// last-connection summary (the status line of a failed action: user_texts.h).

#include "common/clock.h"
#include "common/error.h"
#include "launcher/user_texts.h"
#include "store/records.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::launcher {

// Appends "<unix seconds> <category>: <message>\n" to logs/client.log under data_dir, message being
// the error with its causes. Carriage returns and line feeds become spaces, so a server's text
// cannot forge a line. Never fails; a line that cannot be written is lost.
void append_launcher_log(const std::filesystem::path& data_dir, std::string_view category, const Error& error,
                         const Clock& clock = system_clock());

// "Last connection: ..." from the first device of the store's order that has a last connection.
std::string describe_last_connection(const std::vector<store::SavedDevice>& devices);

}  // namespace loomview::launcher
