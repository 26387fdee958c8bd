/*
 * Runs on the calling thread and turns lines of standard input into calls on one window handle,
 * which it closes when input ends. Progress goes to standard output, flushed line by line so that
 * a parent process can wait for it.
 */
#include "tests/support/file_peer/file_manager_mode.h"

#include "common/error.h"
#include "files/file_window_handle.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace loomview::testing {

int run_file_manager_mode(boost::asio::any_io_executor executor, files::WorkerFileSessionPtr session,
                          const std::filesystem::path& default_folder) {
  std::unique_ptr<files::FileWindowHandle> handle;
  try {
    files::FileWindowOptions options;
    // A test may name the real window program in place of the stand-in.
    if (const char* program = std::getenv("LOOMVIEW_TEST_WINDOW_PROGRAM")) {
      options.executable = [path = std::filesystem::path(program)] { return path; };
    }
    handle = files::start_file_window_handle(std::move(executor), default_folder, session, std::move(options));
  } catch (const Error& e) {
    // Without a handle there is nothing to serve, so this returns 1. A window that fails to open
    // later is just reported, and the loop goes on.
    std::cerr << "Cannot open file manager: " << e.message() << std::endl;
    return 1;
  }
  auto open = [&] {
    try {
      handle->open_file_window();
      std::cout << "File Transfer window open" << std::endl;
    } catch (const Error& e) {
      std::cout << "Cannot open File Transfer window: " << e.message() << std::endl;
    }
  };
  open();
  std::string line;
  while (std::getline(std::cin, line)) {
    // Runs for each line, whatever it says, so a line other than "open" releases the window
    // without opening another.
    handle->release_file_window();
    if (line == "open") open();
  }
  handle->close_file_window();
  return 0;
}

}  // namespace loomview::testing
