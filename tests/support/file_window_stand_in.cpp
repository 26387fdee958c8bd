#include "tests/support/file_window_stand_in.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace loomview::testing {

int run_file_window_stand_in() {
  const char* log = std::getenv("LOOMVIEW_TEST_WINDOW_LOG");
  if (log == nullptr) {
    std::cerr << "file-window: LOOMVIEW_TEST_WINDOW_LOG is not set\n";
    return 1;
  }
  // The first line holds the session's token: the log is the user's alone.
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    line.push_back('\n');
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  ::close(fd);
  return 0;
}

}  // namespace loomview::testing
