#pragma once

// Entry points of the roles and store jobs that process entry and the command-line modes call.
// Each is a blocking call on the calling thread.

#include "cli/cli_args.h"
#include "common/error.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace loomview::cli {

// Launcher, workers and the File Transfer window (all on the main thread).
void check_signaling_endpoint();
// A start that fails once the launcher's threads run is handed to report_failed_start, and the
// process then ends with status 1 from inside the call (see launcher_window/launcher_main.h); earlier
// failures are thrown.
void run_native_launcher(const std::optional<std::filesystem::path>& data_dir,
                         std::function<void(const Error&)> report_failed_start);
void run_session_worker();
void run_host_worker();
void build_file_transfer_window();

// Store jobs of the command-line modes (run on blocking threads).
// The default data directory, used when --data-dir is not given.
std::filesystem::path default_data_directory();
// The JSON value that `library` prints.
nlohmann::json run_library_command(const std::filesystem::path& data_dir, const LibraryCommand& command);
// This computer's ID in display form, as `identity` prints it.
std::string read_device_identity(const std::filesystem::path& data_dir);

}  // namespace loomview::cli
