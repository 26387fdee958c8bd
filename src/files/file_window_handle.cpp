#include "files/file_window_handle.h"

#include "common/error.h"

namespace loomview::files {

FileWindowHandle::FileWindowHandle(FileManagerServerPtr server, WorkerFileSessionPtr file_session,
                                   FileWindowOptions options)
    : server_(std::move(server)),
      session_url_(server_->session_url()),
      file_session_(std::move(file_session)),
      options_(std::move(options)) {}

FileWindowHandle::~FileWindowHandle() { close_file_window(); }

void FileWindowHandle::open_file_window() {
  release_file_window();
  std::lock_guard lock(mutex_);
  if (closed_) throw Error(std::string(kFileSessionClosed));
  if (window_ && !window_->process.try_wait()) {
    if (!window_->input) throw Error(std::string(kDesktopInputClosed));
    platform::write_all(window_->input.get(), "focus\n");
    return;
  }
  // A window that has gone must not end this process when its pipe is written.
  platform::ignore_broken_pipe_signal();
  const auto program = options_.executable();
  platform::ChildOptions child_options;
  child_options.pipe_stdin = true;
  Window started{platform::ChildProcess::spawn(program, {"file-window"}, child_options), {}};
  started.input = started.process.take_stdin();
  if (!started.input) {
    started.process.terminate(options_.terminate_grace);
    throw Error(std::string(kDesktopInputUnavailable));
  }
  try {
    // The URL holds the token: it goes to the window's input, never to its command line.
    platform::write_all(started.input.get(), session_url_ + "\n");
  } catch (const Error&) {
    started.process.terminate(options_.terminate_grace);
    throw;
  }
  window_ = std::move(started);
}

void FileWindowHandle::release_file_window() noexcept {
  std::lock_guard lock(mutex_);
  if (!window_) return;
  try {
    if (!window_->process.try_wait()) return;
  } catch (...) {
    return;
  }
  // The user closed the window: the transfer it was showing is abandoned.
  if (file_session_) queue_file_command(*file_session_, command::Cancel{});
  window_.reset();
}

void FileWindowHandle::close_file_window() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (window_) window_->process.terminate(options_.terminate_grace);
    window_.reset();
  }
  if (file_session_) cancel_file_session(*file_session_);
  if (server_) server_->stop();
  file_session_.reset();
}

std::optional<pid_t> FileWindowHandle::window_pid() {
  std::lock_guard lock(mutex_);
  if (!window_) return std::nullopt;
  return window_->process.pid();
}

std::unique_ptr<FileWindowHandle> start_file_window_handle(boost::asio::any_io_executor executor,
                                                           std::filesystem::path default_folder,
                                                           WorkerFileSessionPtr file_session,
                                                           FileWindowOptions options) {
  auto server = start_file_manager_server(std::move(executor), std::move(default_folder), file_session, options.server);
  return std::make_unique<FileWindowHandle>(std::move(server), std::move(file_session), std::move(options));
}

}  // namespace loomview::files
