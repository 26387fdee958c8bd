/*
 * Turns a message into one time-stamped line and appends it to the client log, giving the line up
 * when there is no path or a step throws.
 */
#include "host/host_log.h"

#include "common/atomic_file.h"
#include "store/data_directory.h"

#include <cstdio>
#include <exception>
#include <system_error>

namespace loomview::host {

std::optional<std::filesystem::path> client_log_path() {
  try {
    return store::data_directory() / "logs" / "client.log";
  } catch (const std::exception&) {
    // An empty result makes append_client_log return before it formats anything.
    return std::nullopt;
  }
}

std::string format_client_log_line(std::uint64_t unix_seconds, std::string_view message) {
  std::string line = std::to_string(unix_seconds);
  line.append(kHostLogSeparator);
  line.reserve(line.size() + message.size() + 1);
  // Replaces character for character, so "\r\n" becomes two spaces and the reserved length still
  // fits.
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

void append_client_log(std::string_view message) { append_client_log(message, system_clock()); }

void append_client_log(std::string_view message, const Clock& clock) {
  try {
    const auto path = client_log_path();
    if (!path) return;
    append_private_log_line(*path, format_client_log_line(clock.unix_seconds(), message));
  } catch (...) {
    // The host log never reports an error.
  }
}

}  // namespace loomview::host
