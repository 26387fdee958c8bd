#include "file_window/file_window_commands.h"

#include "common/error.h"
#include "platform/child_process.h"

#include <string>
#include <string_view>

namespace loomview::file_window {
namespace {

// Only short lines can be commands; the rest of a longer line is not kept.
constexpr std::size_t kMaxKeptLine = 4096;

void handle_line(SharedTransferState& shared, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line != "focus") return;
  std::lock_guard lock(shared.mutex);
  ++shared.state.focus_requests;
}

}  // namespace

void read_window_commands(const std::shared_ptr<SharedTransferState>& shared, int fd) {
  std::string line;
  bool overlong = false;
  char buffer[4096];
  for (;;) {
    std::size_t n = 0;
    try {
      n = platform::read_some(fd, buffer);
    } catch (const Error&) {
      break;  // a broken pipe ends the commands as its end does
    }
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (!overlong) handle_line(*shared, line);
        line.clear();
        overlong = false;
      } else if (line.size() < kMaxKeptLine) {
        line.push_back(buffer[i]);
      } else {
        overlong = true;
      }
    }
  }
  if (!line.empty() && !overlong) handle_line(*shared, line);
  std::lock_guard lock(shared->mutex);
  shared->state.closing = true;
}

}  // namespace loomview::file_window
