// ui_server_child DIR: the launcher back end on data directory DIR and the UI server in front of
// it, on loopback, for tests that drive them from outside (raw sockets, a browser). Prints the page
// address first, then "native <name>" for each picker request, taken every 200 ms as the main
// thread does. On SIGTERM it stops the server, prints "closing", gives the run time 2 s to end
// what is left, as the launcher does at exit, and ends with status 0.

#include "common/error.h"
#include "launcher/launcher_backend.h"
#include "web_ui/ui_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_term(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace loomview;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_server_child DIR\n");
    return 2;
  }
  std::signal(SIGTERM, on_term);
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context io(2);
  auto work = boost::asio::make_work_guard(io);
  auto native = make_channel<web_ui::NativeRequest>(web_ui::kNativeRequestCapacity);
  web_ui::UiServerHandle handle;
  try {
    launcher::LauncherHandle backend = launcher::start_launcher_backend(argv[1]);
    handle = web_ui::run_browser_ui_server(io.get_executor(), backend, native.sender);
  } catch (const Error& e) {
    std::fprintf(stderr, "Cannot start: %s\n", e.chain().c_str());
    return 1;
  }
  native.sender.reset();

  std::mutex mutex;
  std::condition_variable ended;
  int running = 2;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      io.run();
      std::lock_guard lock(mutex);
      --running;
      ended.notify_all();
    });
  }
  std::printf("%s\n", handle.open_url.c_str());
  std::fflush(stdout);

  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (auto request = native.receiver.try_receive()) {
      std::printf("native %s\n", *request == web_ui::NativeRequest::view_recordings ? "view_recordings"
                                                                                    : "choose_recording_folder");
      std::fflush(stdout);
    }
  }
  web_ui::stop_ui_server(handle);
  std::printf("closing\n");
  std::fflush(stdout);
  work.reset();
  {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, std::chrono::seconds(2), [&] { return running == 0; });
  }
  io.stop();
  for (auto& t : threads) t.join();
  // The launcher worker thread runs for the life of the process.
  std::_Exit(0);
}
