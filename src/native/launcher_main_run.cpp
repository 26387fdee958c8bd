/*
 * Runs the launcher from its lock to the end of the process. The entry point takes the data
 * directory's lock, blocks the stop signals, starts the back end and then hands control to the UI
 * loop. That loop starts the page server on two runtime threads, opens the page and wakes on a
 * short tick until a stop signal arrives. Shutdown goes in order: redirect file, server, a short
 * closing wait, runtime threads, lock, then an exit that skips destructors.
 */
#include "native/launcher_main.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "launcher/launcher_backend.h"
#include "launcher/status_loop_texts.h"
#include "platform/child_process.h"
#include "platform/instance_lease.h"
#include "platform/shell.h"
#include "platform/stop_signals.h"
#include "store/data_directory.h"
#include "web_ui/activity_report.h"
#include "web_ui/ui_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace loomview::native {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 200ms;
constexpr auto kClosingAnswers = 1s;
constexpr auto kRuntimeShutdown = 2s;
constexpr auto kRedirectLifetime = 60s;

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// A signal waited for with sigtimedwait must already be blocked; an unblocked one would take its
// default action and end the process.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// sizeof counts the terminating NUL, so 37 - 1 = 36 keeps the index on the letters and digits.
// Uniqueness is not promised here; the exclusive open in create() settles it.
std::string random_name() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string name = "page-";
  for (int i = 0; i < 12; ++i) name += kLetters[rd() % (sizeof(kLetters) - 1)];
  return name + ".html";
}

// Escapes text for a double-quoted attribute value, so "a=1&b=2" becomes "a=1&amp;b=2". Each
// character is handled once, so an ampersand that was just written is not escaped again.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The launcher's run time: two threads, stopped with a bounded wait for them.
class Runtime {
 public:
  // The work guard keeps run() from returning while nothing is queued. Each thread holds its own
  // share of Done, so the mutex and the count outlive this object for a thread that stop() had to
  // detach.
  Runtime() : io_(2), work_(boost::asio::make_work_guard(io_)), done_(std::make_shared<Done>()) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([io = &io_, done = done_] {
        io->run();
        std::lock_guard lock(done->mutex);
        ++done->count;
        done->changed.notify_all();
      });
    }
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Stops the threads, giving them at most `limit`; one that has not ended by then is left to
  // the process exit.
  void stop(std::chrono::steady_clock::duration limit) {
    work_.reset();
    // Makes run() return without working off the handlers still queued; a handler already running
    // is what the bounded wait is for.
    io_.stop();
    std::unique_lock lock(done_->mutex);
    const bool all = done_->changed.wait_for(lock, limit, [&] { return done_->count == threads_.size(); });
    lock.unlock();
    for (auto& t : threads_) {
      if (all) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
  }

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<Done> done_;
  // Must be emptied by stop() before destruction, since destroying a joinable std::thread calls
  // std::terminate.
  std::vector<std::thread> threads_;
};

// Opens the page in the desktop's browser through a redirect file, or prints its address.
PageRedirect open_page(const std::string& url, const LauncherRunOptions& options) {
  if (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) {
    try {
      // If opening fails with Error, unwinding destroys this object and so deletes the file before
      // the address is printed instead.
      PageRedirect redirect = PageRedirect::create(platform::application_runtime_folder(), url);
      options.open_path(redirect.path());
      return redirect;
    } catch (const Error&) {
      write_out(stderr, std::string(kCannotOpenBrowser) + "\n");
    }
  }
  write_out(stdout, std::string(kRunningAt) + url + "\n");
  return {};
}

void run_launcher_ui(const launcher::LauncherHandle& handle, const LauncherRunOptions& options) {
  Runtime runtime;
  auto native = make_channel<web_ui::NativeRequest>(web_ui::kNativeRequestCapacity);
  web_ui::UiServerHandle server;
  try {
    server = web_ui::run_browser_ui_server(runtime.executor(), handle, native.sender);
  } catch (...) {
    runtime.stop(kRuntimeShutdown);
    throw;
  }
  native.sender.reset();

  PageRedirect redirect = open_page(server.open_url, options);
  const auto opened_at = std::chrono::steady_clock::now();
  const sigset_t signals = stop_signals();
  // Only the nanosecond field is filled, so the tick must stay below one second: 200 ms gives
  // 200,000,000.
  const timespec tick{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count()};
  while (true) {
    // A timeout or an interruption returns -1 and falls through to the work of the tick.
    const int sig = ::sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    // The pickers come with the desktop window; until then a request is dropped.
    while (native.receiver.try_receive()) {
    }
    // The file has done its job once the page polls. Without a poll it goes on the first tick at
    // or after 60 seconds.
    if (redirect.exists() &&
        (server.last_poll->get() || std::chrono::steady_clock::now() - opened_at >= kRedirectLifetime)) {
      redirect.remove();
    }
  }
  redirect.remove();
  // The deadline is taken before the server is stopped, so that time counts towards it: a stop of
  // 300 ms leaves 700 ms to sleep. The runtime stops last because its threads still have to answer
  // during this wait.
  auto closing_until = std::chrono::steady_clock::now() + kClosingAnswers;
  web_ui::stop_ui_server(server);
  // A page still polling learns within one poll that the application is closed.
  std::this_thread::sleep_until(closing_until);
  runtime.stop(kRuntimeShutdown);
}

}  // namespace

FileLock acquire_launcher_lock(const fs::path& data_dir) {
  const fs::path config = data_dir / "config";
  std::error_code ec;
  fs::create_directories(config, ec);
  if (ec) throw Error("Cannot create " + config.string(), system_file_error(ec.value()));
  std::optional<FileLock> lock = FileLock::try_acquire(config / "launcher.lock");
  if (!lock) throw Error(std::string(platform::kCannotReopen));
  return std::move(*lock);
}

PageRedirect PageRedirect::create(const fs::path& folder, std::string_view url) {
  const std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                           html_attribute(url) + "\"><title>Zelvan Loomview</title></head><body></body></html>\n";
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path path = folder / random_name();
    // O_EXCL refuses a name that exists, even as a symbolic link, and the loop then draws another,
    // up to 16 times. Mode 0600 applies from creation, before the address is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw Error("Cannot create " + path.string(), system_file_error(errno));
    }
    // Takes ownership of the path before writing, so a failed write deletes the partial file on
    // the way out.
    PageRedirect redirect;
    redirect.path_ = path;
    platform::OwnedFd owned(fd);
    platform::write_all(fd, body);
    return redirect;
  }
  throw Error("Cannot create a page file in " + folder.string());
}

// The exchange leaves the source with an empty path, so only one object ever deletes the file.
PageRedirect::PageRedirect(PageRedirect&& o) noexcept : path_(std::exchange(o.path_, {})) {}

PageRedirect& PageRedirect::operator=(PageRedirect&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

PageRedirect::~PageRedirect() { remove(); }

// Clearing the path makes repeated calls harmless, and a file that is already gone is ignored.
void PageRedirect::remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

void run_native_launcher(const std::optional<fs::path>& chosen, LauncherRunOptions options) {
  if (!options.open_path) options.open_path = [](const fs::path& file) { platform::system_shell().open_path(file); };
  const fs::path data_dir = chosen ? *chosen : store::data_directory();
  // Taken before the back end starts, so a second launcher on the same directory fails without
  // starting one.
  FileLock lease = acquire_launcher_lock(data_dir);

  // Blocked before any thread starts, so every thread inherits the mask and only the main
  // thread's wait takes the stop signals.
  platform::block_stop_signals();
  platform::ignore_broken_pipe_signal();

  launcher::BackendOptions backend;
  backend.export_activity_report = [](const launcher::ActivityReportInput& in) {
    return web_ui::export_activity_report(in.data_dir, in.account_name, in.account_email);
  };
  launcher::LauncherHandle handle = launcher::start_launcher_backend(data_dir, std::move(backend));
  try {
    run_launcher_ui(handle, options);
  } catch (...) {
    // Turns whatever was thrown into an Error, so the log entry and the caller get the same one.
    const Error e = to_error(std::current_exception());
    launcher::append_launcher_log(data_dir, "native launcher startup", e);
    throw e;
  }
  // Released by hand because _Exit runs no destructors, not even those of locals; the flush below
  // is needed because _Exit need not write out buffered output.
  lease.release();
  std::fflush(nullptr);
  // The back end's worker thread runs for the life of the process; static destructors must not
  // run under it.
  std::_Exit(0);
}

}  // namespace loomview::native
