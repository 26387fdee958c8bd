#include "launcher/watchers.h"

#include "common/error.h"
#include "common/unicode_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace loomview::launcher {

std::string read_host_status_line(BufferedInput& input) {
  std::string error;
  std::string line;
  try {
    line = input.read_line(kHostLineLimit + 1);
    if (line.size() > kHostLineLimit) {
      error = "Host readiness line is too long";
      line.clear();
    } else if (!text::is_valid_utf8(line)) {
      error = "stream did not contain valid UTF-8";
      line.clear();
    }
  } catch (const Error& e) {
    error = e.chain();
    line.clear();
  }
  const std::string_view trimmed = text::trim_white_space(line);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!error.empty()) return "Host startup failed: " + error;
  return std::string(kHostExitedEarly);
}

void watch_host_worker(platform::ChildProcess child, const ActionSender& sender) {
  platform::OwnedFd out = child.take_stdout();
  {
    BufferedInput input(out.get());
    Action status = internal_action("host_status");
    status.comment = read_host_status_line(input);
    // Keep the pipe flowing whether or not the launcher still listens.
    const bool delivered = send_launcher_event(sender, std::move(status));
    try {
      input.drain();
    } catch (const Error&) {
    }
    out.reset();
    std::string result = "failed";
    try {
      if (child.wait().success()) result = "completed";
    } catch (const Error&) {
    }
    if (!delivered) return;
    Action stopped = internal_action("host_stopped");
    stopped.comment = std::move(result);
    send_launcher_event(sender, std::move(stopped));
  }
}

void watch_worker_input(BufferedInput& input, const OneShot& stop) {
  try {
    (void)input.read_byte();
  } catch (const Error&) {
  }
  stop.fire();
}

std::string collect_output(int fd, std::size_t limit, bool& overflow) {
  std::string out;
  overflow = false;
  char buf[BufferedInput::kBufferSize];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("Cannot read the worker's output: ") + std::strerror(errno));
    }
    const std::size_t room = limit - std::min(limit, out.size());
    if (static_cast<std::size_t>(n) > room) overflow = true;
    out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  return out;
}

}  // namespace loomview::launcher
