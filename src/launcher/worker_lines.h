#pragma once

// The worker records on the pipes: the request line a worker reads first, the stop thread that
// then owns the same reader, and the host worker's one-line reports.
//
// Reading errors name the member and the byte offset only; a request carries the access key, the
// route proof and the relay token, and a "Cannot start host: " line reaches the launcher's page.

#include "common/buffered_input.h"
#include "common/one_shot.h"
#include "launcher/worker_records.h"

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace loomview::launcher {

// Longest accepted request line, its line feed included.
inline constexpr std::size_t kRequestLineLimit = 65536;

inline constexpr std::string_view kSessionConfigTooLarge = "Session configuration is too large";
inline constexpr std::string_view kHostConfigTooLarge = "Host configuration is too large";
inline constexpr std::string_view kInputNotUtf8 = "stream did not contain valid UTF-8";

inline constexpr std::string_view kHostReadyPrefix = "Host ready ";
inline constexpr std::string_view kHostingOnPrefix = "Hosting on ";
inline constexpr std::string_view kCannotStartHostPrefix = "Cannot start host: ";

// Bytes up to and including the first line feed, or to the end of input. Throws Error: the read
// error, kInputNotUtf8, or too_large for a line over kRequestLineLimit bytes.
std::string read_request_line(BufferedInput& input, std::string_view too_large);

WorkerRequest read_worker_request(BufferedInput& input);
HostRequest read_host_request(BufferedInput& input);

// The launcher's side: the whole line, object and line feed, made in memory so that it goes to
// the child in one write.
std::string host_request_line(const HostRequest& request);

// Starts the detached thread that reads one more byte through input (a buffered byte counts)
// and then fires stop, whatever the read gave; by_byte fires before it when a byte came. The
// thread shares input, so input lives as long as the thread needs it. Throws Error when the
// thread cannot start.
void start_stop_thread(std::shared_ptr<BufferedInput> input, const OneShot& stop, const OneShot& by_byte = {});

// The host worker's lines, each ending in one line feed.
std::string host_ready_line(const HostReady& ready);
std::string hosting_on_line(std::string_view endpoint);
// The error with its causes joined by ": ", on one line: a line feed inside a cause would
// otherwise end the line the launcher reads.
std::string cannot_start_host_line(const Error& error);

// Writes line and flushes; throws Error when the stream fails.
void write_line(std::ostream& out, std::string_view line);

}  // namespace loomview::launcher
