#include "cli/role_entries.h"

#include "signaling/endpoint.h"

#include <fmt/format.h>

namespace loomview::cli {

Error role_unavailable(std::string_view role) {
  return Error(CliErrorKind::role_unavailable, fmt::format("The {} role is not available in this build", role));
}

bool is_role_unavailable(const Error& error) { return error.is(CliErrorKind::role_unavailable); }

// The roles below come with the launcher, worker, window and store parts of the program; until
// they are linked in, each one says so.

void check_signaling_endpoint() { signaling::check_signaling_endpoint(); }

void run_native_launcher(const std::optional<std::filesystem::path>&) { throw role_unavailable("launcher"); }

void run_session_worker() { throw role_unavailable("session-worker"); }

void run_host_worker() { throw role_unavailable("host-worker"); }

void build_file_transfer_window() { throw role_unavailable("file-window"); }

}  // namespace loomview::cli
