#pragma once

// The File Transfer window of one controller session: the file-manager server, its session URL and
// the window process. The window is this executable started as "file-window"; it learns the URL
// from its standard input (never from its command line) and is told "focus" when opened again.

#include "files/file_manager_server.h"
#include "platform/child_process.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace loomview::files {

inline constexpr std::string_view kDesktopInputClosed = "Desktop input closed";
inline constexpr std::string_view kDesktopInputUnavailable = "Desktop input unavailable";

struct FileWindowOptions {
  // The program started as the window; by default the running executable.
  std::function<std::filesystem::path()> executable = platform::current_executable;
  FileManagerServerOptions server;
  std::chrono::steady_clock::duration terminate_grace = std::chrono::seconds(2);
};

class FileWindowHandle {
 public:
  FileWindowHandle(FileManagerServerPtr server, WorkerFileSessionPtr file_session, FileWindowOptions options);
  // close_file_window.
  ~FileWindowHandle();
  FileWindowHandle(const FileWindowHandle&) = delete;
  FileWindowHandle& operator=(const FileWindowHandle&) = delete;

  // Starts the window, or tells a running one to come to the front. Throws Error.
  void open_file_window();
  // Forgets a window that has exited, cancelling the transfer it was watching.
  void release_file_window() noexcept;
  // The end of the session: the window is terminated, the file session closed, the server stopped.
  void close_file_window() noexcept;

  const std::string& session_url() const { return session_url_; }
  const FileManagerServerPtr& server() const { return server_; }
  // For tests: the recorded window's process id.
  std::optional<pid_t> window_pid();

 private:
  FileManagerServerPtr server_;
  std::string session_url_;
  WorkerFileSessionPtr file_session_;
  FileWindowOptions options_;
  std::mutex mutex_;
  struct Window {
    platform::ChildProcess process;
    platform::OwnedFd input;  // the writing end of its standard input
  };
  std::optional<Window> window_;
  bool closed_ = false;
};

// Starts the session's file-manager server (throws its listener's Error) and returns the handle,
// with no window yet.
std::unique_ptr<FileWindowHandle> start_file_window_handle(boost::asio::any_io_executor executor,
                                                           std::filesystem::path default_folder,
                                                           WorkerFileSessionPtr file_session,
                                                           FileWindowOptions options = {});

}  // namespace loomview::files
