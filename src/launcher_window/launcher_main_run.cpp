#include "launcher_window/launcher_main.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/random.h"
#include "launcher/launcher_backend.h"
#include "launcher/status_loop_texts.h"
#include "platform/child_process.h"
#include "platform/display_check.h"
#include "platform/instance_lease.h"
#include "platform/shell.h"
#include "platform/stop_signals.h"
#include "store/data_directory.h"
#include "web_ui/activity_report.h"
#include "web_ui/ui_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace loomview::launcher_window {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 200ms;
constexpr auto kClosingAnswers = 1s;
constexpr auto kRuntimeShutdown = 2s;
constexpr auto kRedirectLifetime = 60s;

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

void write_out(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string random_name() {
  return "page-" + random_text("abcdefghijklmnopqrstuvwxyz0123456789", 12, "Cannot draw a page name") + ".html";
}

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
  std::vector<std::thread> threads_;
};

// Opens the page in the desktop's browser through a new redirect file each time, and removes each
// file once the page has used it: at the first poll after it was made (when no page polled just
// before, else a poll says nothing about this file), after 60 s, or at the end.
class PageOpener {
 public:
  PageOpener(std::string url, const LauncherRunOptions& options) : url_(std::move(url)), open_path_(options.open_path) {}

  // False when the file cannot be made or the desktop cannot open it. Any thread.
  bool open_in_browser(const web_ui::LastPoll& last_poll) {
    const bool page_active = web_ui::browser_page_active(last_poll);
    try {
      PageRedirect redirect = PageRedirect::create(platform::application_runtime_folder(), url_);
      const fs::path file = redirect.path();
      {
        std::lock_guard lock(mutex_);
        files_.push_back({std::move(redirect), std::chrono::steady_clock::now(), page_active});
      }
      open_path_(file);
      return true;
    } catch (const Error&) {
      return false;
    }
  }

  // The headless form: the desktop's browser when a display is named, else (or when that fails)
  // the address on standard output.
  void open_or_print(const web_ui::LastPoll& last_poll) {
    if (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) {
      if (open_in_browser(last_poll)) return;
      write_out(stderr, std::string(kCannotOpenBrowser) + "\n");
    }
    write_out(stdout, std::string(kRunningAt) + url_ + "\n");
  }

  void expire(const web_ui::LastPoll& last_poll) {
    const auto now = std::chrono::steady_clock::now();
    const auto polled = last_poll.get();
    std::lock_guard lock(mutex_);
    std::erase_if(files_, [&](const File& f) {
      return now - f.made >= kRedirectLifetime || (!f.page_was_active && polled && *polled >= f.made);
    });
  }

  void remove_all() {
    std::lock_guard lock(mutex_);
    files_.clear();
  }

 private:
  struct File {
    PageRedirect redirect;
    std::chrono::steady_clock::time_point made;
    bool page_was_active = false;
  };
  std::string url_;
  std::function<void(const fs::path&)> open_path_;
  std::mutex mutex_;
  std::vector<File> files_;
};

// Without a display: 200 ms waits for a stop signal; a later start's reopen opens (or prints) the
// page again.
void run_headless_loop(const web_ui::UiServerHandle& server, Receiver<web_ui::NativeRequest>& native,
                       PageOpener& opener, platform::InstanceLeases& leases, const platform::ApplicationLease& lease) {
  auto reopen = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::LeaseHold> registration =
      leases.register_application_window(lease, [reopen] { reopen->store(true); });
  opener.open_or_print(*server.last_poll);
  while (true) {
    if (platform::wait_for_stop_signal(kTick)) break;
    // Pickers need the window; without one a request is dropped.
    while (native.try_receive()) {
    }
    if (reopen->exchange(false)) opener.open_or_print(*server.last_poll);
    opener.expire(*server.last_poll);
  }
}

void run_launcher_ui(const launcher::LauncherHandle& handle, const LauncherRunOptions& options,
                     platform::InstanceLeases& leases, const platform::ApplicationLease& lease) {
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

  auto opener = std::make_shared<PageOpener>(server.open_url, options);
  try {
    // Qt ends the process when it cannot reach the display: ask Xlib first.
    if (platform::display_reachable()) {
      platform::StopSignalDescriptor stop;
      options.run_window(LegacyWindowContext{
          .launcher = handle,
          .page_activity = server.last_poll,
          .native_requests = &native.receiver,
          // Runs on a thread of its own, which may outlive this call: it holds what it uses.
          .open_page = [opener, last_poll = server.last_poll] { return opener->open_in_browser(*last_poll); },
          .leases = &leases,
          .lease = &lease,
          .stop_fd = stop.fd(),
          .on_tick = [&] { opener->expire(*server.last_poll); },
      });
    } else {
      run_headless_loop(server, native.receiver, *opener, leases, lease);
    }
  } catch (...) {
    opener->remove_all();
    web_ui::stop_ui_server(server);
    runtime.stop(kRuntimeShutdown);
    throw;
  }
  opener->remove_all();
  auto closing_until = std::chrono::steady_clock::now() + kClosingAnswers;
  web_ui::stop_ui_server(server);
  // A page still polling learns within one poll that the application is closed.
  std::this_thread::sleep_until(closing_until);
  runtime.stop(kRuntimeShutdown);
}

}  // namespace

PageRedirect PageRedirect::create(const fs::path& folder, std::string_view url) {
  const std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                           html_attribute(url) + "\"><title>Zelvan Loomview</title></head><body></body></html>\n";
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path path = folder / random_name();
    try {
      write_file_no_replace(path, body, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const Error& e) {
      if (e.is(FileErrorKind::already_exists)) continue;
      throw Error("Cannot create " + path.string(), e);
    }
    PageRedirect redirect;
    redirect.path_ = path;
    return redirect;
  }
  throw Error("Cannot create a page file in " + folder.string());
}

PageRedirect::PageRedirect(PageRedirect&& o) noexcept : path_(std::exchange(o.path_, {})) {}

PageRedirect& PageRedirect::operator=(PageRedirect&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

PageRedirect::~PageRedirect() { remove(); }

void PageRedirect::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  path_.clear();
}

void run_native_launcher(const std::optional<fs::path>& chosen, LauncherRunOptions options) {
  if (!options.open_path) options.open_path = [](const fs::path& file) { platform::system_shell().open_path(file); };
  const fs::path data_dir = chosen ? *chosen : store::data_directory();
  platform::InstanceLeases& leases = platform::system_instance_leases();
  platform::LeaseResult taken = leases.acquire_application_lease(data_dir);
  if (const auto* elsewhere = std::get_if<platform::LeaseHeldElsewhere>(&taken)) {
    // Before any thread or toolkit starts: the running launcher opens its page again.
    leases.reopen_running_application(elsewhere->name);
    return;
  }
  platform::ApplicationLease lease = std::move(std::get<platform::ApplicationLease>(taken));
  store::warn_if_data_directory_open(data_dir);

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
    run_launcher_ui(handle, options, leases, lease);
  } catch (...) {
    const Error e = to_error(std::current_exception());
    launcher::append_launcher_log(data_dir, "native launcher startup", e);
    lease.hold.reset();
    if (options.report_failed_start) options.report_failed_start(e);
    std::fflush(nullptr);
    // The back end's worker is still running: no exit handler may run under it.
    std::_Exit(1);
  }
  lease.hold.reset();
  std::fflush(nullptr);
  // The back end's worker thread runs for the life of the process; static destructors must not
  // run under it.
  std::_Exit(0);
}

}  // namespace loomview::launcher_window
