/*
 * Turns the worker pipes' byte streams into requests and back into lines. Both request readers go
 * through read_request_line, which checks size and encoding before the JSON is parsed. Once the
 * request is read, start_stop_thread hands the same reader to a background thread, so a byte
 * buffered behind the line is not lost. The remaining functions build or write single lines.
 */
#include "launcher/worker_lines.h"

#include "common/error.h"
#include "common/unicode_text.h"
#include "launcher/watchers.h"

#include <ostream>
#include <system_error>
#include <thread>

namespace loomview::launcher {

std::string read_request_line(BufferedInput& input, std::string_view too_large) {
  // One byte more than allowed tells a full line from a long one: 65536 bytes pass, while a longer
  // line comes back as 65537 and is refused.
  std::string line = input.read_line(kRequestLineLimit + 1);
  // Size first: a line cut at the limit may end inside a character.
  if (line.size() > kRequestLineLimit) throw Error(std::string(too_large));
  if (!text::is_valid_utf8(line)) throw Error(std::string(kInputNotUtf8));
  return line;
}

WorkerRequest read_worker_request(BufferedInput& input) {
  return deserialize_worker_request(read_request_line(input, kSessionConfigTooLarge));
}

HostRequest read_host_request(BufferedInput& input) {
  return deserialize_host_request(read_request_line(input, kHostConfigTooLarge));
}

std::string host_request_line(const HostRequest& request) {
  std::string line;
  line.reserve(256);
  serialize_host_request(request, line);
  line += '\n';
  return line;
}

void start_stop_thread(std::shared_ptr<BufferedInput> input, const OneShot& stop, const OneShot& by_byte) {
  try {
    // The signals are captured by value because the detached thread can outlive the caller's
    // references, including the default by_byte temporary.
    std::thread([input = std::move(input), stop, by_byte] { watch_worker_input(*input, stop, by_byte); }).detach();
  } catch (const std::system_error& e) {
    throw Error(std::string("Cannot start the stop thread: ") + e.what());
  }
}

std::string host_ready_line(const HostReady& ready) {
  return std::string(kHostReadyPrefix) + serialize_host_ready(ready) + '\n';
}

std::string hosting_on_line(std::string_view endpoint) {
  return std::string(kHostingOnPrefix) + std::string(endpoint) + '\n';
}

std::string cannot_start_host_line(const Error& error) {
  std::string text = error.chain();
  // Replaced byte for byte, so "\r\n" becomes two spaces.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(kCannotStartHostPrefix) + text + '\n';
}

void write_line(std::ostream& out, std::string_view line) {
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flush before the check: a buffered stream may report a failed write only here.
  out.flush();
  if (!out) throw Error("Cannot write to standard output");
}

}  // namespace loomview::launcher
