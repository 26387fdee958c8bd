#pragma once

// file_peer --file-manager: the session's file-manager server and its window (file_peer itself,
// run as "file-window"), opened at the start and again on each line "open" of standard input. The
// session ends when standard input closes. LOOMVIEW_TEST_WINDOW_PROGRAM names another window program.

#include "files/file_session.h"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>

namespace loomview::testing {

int run_file_manager_mode(boost::asio::any_io_executor executor, files::WorkerFileSessionPtr session,
                          const std::filesystem::path& default_folder);

}  // namespace loomview::testing
