// Bytes as a worker's standard input: the request line reader, then every worker record reader
// on what it accepts. Every refusal must be an Error, no accepted line may pass the limit, and an
// accepted request, written back, must read back equal.

#include "common/buffered_input.h"
#include "common/error.h"
#include "launcher/worker_lines.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace loomview::launcher;
  const int fd = ::memfd_create("line", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  loomview::BufferedInput input(fd);
  std::string line;
  try {
    line = read_request_line(input, kHostConfigTooLarge);
  } catch (const loomview::Error&) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  if (line.size() > kRequestLineLimit) std::abort();
  try {
    const WorkerRequest r = deserialize_worker_request(line);
    if (deserialize_worker_request(serialize_worker_request(r)) != r) std::abort();
  } catch (const loomview::Error&) {
  }
  try {
    const HostRequest r = deserialize_host_request(line);
    if (deserialize_host_request(host_request_line(r)) != r) std::abort();
  } catch (const loomview::Error&) {
  }
  try {
    const HostReady r = deserialize_host_ready(line);
    if (deserialize_host_ready(serialize_host_ready(r)) != r) std::abort();
  } catch (const loomview::Error&) {
  }
  try {
    const Outcome r = deserialize_worker_outcome(line);
    std::string text;
    serialize_worker_outcome(r, text);
    if (deserialize_worker_outcome(text) != r) std::abort();
  } catch (const loomview::Error&) {
  }
  return 0;
}
