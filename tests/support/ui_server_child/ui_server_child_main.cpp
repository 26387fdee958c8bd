// ui_server_child DIR [--signed-in]: the UI server on loopback for tests that drive it from outside
// (raw sockets, a browser). Prints the page address first, then "native <name>" for each picker
// request, taken every 200 ms as the main thread does; ends on SIGTERM.
//
// Until the launcher back end can be started here, the server's back end is an in-memory launcher
// state ("Ready", signed out unless --signed-in) whose submitted actions are dropped.

#include "web_ui/ui_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_term(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace loomview;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui_server_child DIR [--signed-in]\n");
    return 2;
  }
  const bool signed_in = argc > 2 && std::strcmp(argv[2], "--signed-in") == 0;
  std::signal(SIGTERM, on_term);
  std::signal(SIGPIPE, SIG_IGN);

  std::mutex mutex;
  launcher::LauncherState state;
  state.status = "Ready";
  state.revision = 1;
  state.authenticated = signed_in;
  state.api_address = "http://127.0.0.1:1";

  web_ui::UiBackend backend;
  backend.snapshot = [&] {
    std::lock_guard lock(mutex);
    return state;
  };
  backend.authenticated = [&] {
    std::lock_guard lock(mutex);
    return state.authenticated;
  };
  backend.submit = [](launcher::Action) {};

  boost::asio::io_context io(2);
  auto work = boost::asio::make_work_guard(io);
  auto native = make_channel<web_ui::NativeRequest>(web_ui::kNativeRequestCapacity);
  web_ui::UiServerHandle handle;
  try {
    handle = web_ui::run_browser_ui_server(io.get_executor(), backend, native.sender);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start the UI server: %s\n", e.what());
    return 1;
  }
  native.sender.reset();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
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
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
