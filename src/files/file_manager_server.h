#pragma once

// The File Transfer window's loopback interface: POST /api on 127.0.0.1 with a system-chosen port.
// Every request must carry the session's bearer token (and, when it names one, this server's exact
// origin); its action runs on the blocking pool and the answer is a JSON object.

#include "files/file_manager_actions.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::files {

inline constexpr std::size_t kFileManagerBodyLimit = 524288;
inline constexpr std::chrono::seconds kFileManagerRequestDeadline{30};
inline constexpr std::string_view kFileManagerUnauthorized =
    "This file manager belongs to another session. Reopen it from Files.";

// Every local user reaches the server: beyond this many connections, a new one takes the place of
// the oldest that has not yet sent a whole request head, or is refused when there is none.
inline constexpr std::size_t kMaxFileManagerConnections = 64;

struct FileManagerServerOptions {
  // A connection that has not sent its whole request by then is closed.
  std::chrono::steady_clock::duration request_deadline = kFileManagerRequestDeadline;
  std::size_t max_connections = kMaxFileManagerConnections;
};

// The running server. stop() (or dropping the last reference) stops accepting; connections in
// progress finish their requests and the server's task then ends by itself.
class FileManagerServer {
 public:
  virtual ~FileManagerServer() = default;
  virtual const std::string& session_url() const = 0;  // origin + "/#" + token
  virtual std::uint16_t port() const = 0;
  virtual void stop() = 0;
  // For tests and tools: true once the server's task has ended.
  virtual bool wait_stopped(std::chrono::steady_clock::duration limit) = 0;
};

using FileManagerServerPtr = std::shared_ptr<FileManagerServer>;

// Binds 127.0.0.1:0 and serves on the executor. Throws Error when the listener cannot be made.
FileManagerServerPtr start_file_manager_server(boost::asio::any_io_executor executor,
                                               std::filesystem::path default_folder,
                                               WorkerFileSessionPtr file_session,
                                               FileManagerServerOptions options = {});

// The first Authorization value must be exactly "Bearer " and the token; an Origin, when there is
// one, must be exactly the server's origin. Both must be visible ASCII or tabs.
bool check_file_manager_headers(std::optional<std::string_view> authorization, std::optional<std::string_view> origin,
                                const FileManagerState& state);

// Two 128-bit numbers from the system's secure generator as 64 lower-case hexadecimal digits.
std::string make_file_manager_token();

}  // namespace loomview::files
