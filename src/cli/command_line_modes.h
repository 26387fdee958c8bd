#pragma once

// The body of the command-line modes (export-certificate, library, identity, host, controller),
// run as one task on the multi-threaded run time that process entry builds.

#include "cli/cli_args.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace loomview::cli {

inline constexpr const char* kLogTarget = "loomview_cli";
inline constexpr const char* kCertificateExported =
    "Public host certificate exported. Transfer it through a trusted channel.";

boost::asio::awaitable<void> async_main(Cli cli);

// Writes the text and a line end to standard output and flushes it.
void print_line(const std::string& text);

// The data directory of a mode: --data-dir as given, else the default one.
std::filesystem::path mode_data_dir(const Cli& cli);

// Loads or creates the host identity in the data directory's config folder and writes its
// certificate alone to output. Blocks.
void export_host_certificate(const std::filesystem::path& data_dir, const std::filesystem::path& output);

// Threads of the session run time. Capture, encoding, files and blocking jobs have threads of their
// own, and the routes a route thread (routes::RouteThread), so a session's tasks (reader, writer)
// need little more than two; every further thread on the one io_context only adds wake-ups, which a
// flood of refused connections turns into most of the host's CPU time.
inline constexpr unsigned kSessionRuntimeThreads = 2;

// Runs async_main on an io_context driven by kSessionRuntimeThreads threads; the calling thread
// blocks until it ends. Rethrows its error.
void run_command_line_mode(Cli cli);

// The same run time for any task: the workers' sessions run on it too, their viewer windows on the
// calling thread, their routes on the route thread it keeps beside it.
void run_on_session_runtime(boost::asio::awaitable<void> task);

}  // namespace loomview::cli
