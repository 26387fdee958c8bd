// The File Transfer window handle, with file_peer standing in for the window process.

#include "files/file_window_handle.h"

#include "common/channel.h"
#include "files/file_transfer_worker.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace loomview::files {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Opens a connection and closes it at once. A failed connection of whatever kind reads as false.
bool port_accepts(std::uint16_t port) {
  const int fd = testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Signal 0 tests for the process without sending anything. A zombie still counts as alive, so
// false for an own child means it has been reaped as well as ended.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The member order matters: the work guard precedes the thread, because io.run() would return at
// once on a context without work. The log variable is set before a window can be started.
struct Fixture {
  TempDir dir;
  ScopedEnv log_env{"LOOMVIEW_TEST_WINDOW_LOG", (dir / "window.log").string()};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  Channel<proto::SessionMessage> out = make_channel<proto::SessionMessage>(128);
  FileSessionParts parts;
  std::filesystem::path program = FILE_PEER_BINARY;
  std::unique_ptr<FileWindowHandle> handle;

  Fixture() {
    FileTransferOptions o;
    o.receive_dir = dir / "received";
    parts = make_file_session(out.sender, o, false);
    FileWindowOptions options;
    // Reads program at the time of the call, so a test can swap the executable between openings.
    // It captures this, so the handle must go before the Fixture's members do.
    options.executable = [this] { return program; };
    handle = start_file_window_handle(io.get_executor(), dir.path(), parts.session, options);
  }
  ~Fixture() {
    // The handle goes first, while the io thread can still run its work. Then the guard is
    // released, the context stopped and the thread joined; destroying a joinable std::thread would
    // end the test program.
    handle.reset();
    work.reset();
    io.stop();
    thread.join();
  }

  // The log once the stand-in has written the given number of lines (it ends with its input).
  std::string log_lines(std::size_t lines) {
    // 2000 rounds of 5 ms wait about 10 seconds. After that the empty result makes the caller's
    // comparison fail.
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(dir / "window.log");
      std::stringstream s;
      s << in.rdbuf();
      const std::string text = s.str();
      // Counts newlines, so a last line that is still being written does not count.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
  }

  // Polls the handle for up to about 10 seconds, and pid serves just for the failure message.
  void wait_exit(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      // The handle reaps it; until then it shows as a zombie, so ask the handle.
      handle->release_file_window();
      if (!handle->window_pid()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "window " << pid << " did not end";
  }
};

TEST(FileWindowHandle, SecondOpeningFocusesTheRunningWindow) {
  Fixture f;
  f.handle->open_file_window();
  const auto pid = f.handle->window_pid();
  ASSERT_TRUE(pid);
  f.handle->open_file_window();
  EXPECT_EQ(f.handle->window_pid(), pid);
  EXPECT_EQ(f.log_lines(2), f.handle->session_url() + "\nfocus\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "window.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The URL travels on standard input only.
  std::ifstream cmdline("/proc/" + std::to_string(*pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // Searches for the part of the URL after '#'. The arguments in cmdline are separated by NUL
  // bytes, which the string keeps, so the search covers all of them.
  EXPECT_EQ(args.find(f.handle->session_url().substr(f.handle->session_url().find('#') + 1)), std::string::npos);
}

TEST(FileWindowHandle, ClosedWindowCancelsAndTheNextOpeningGetsTheSameUrl) {
  Fixture f;
  f.handle->open_file_window();
  const auto first = *f.handle->window_pid();
  // Waits until the first window has logged its URL, since a kill before that would leave one line
  // too few for the final check.
  ASSERT_EQ(f.log_lines(1), f.handle->session_url() + "\n");
  const auto generation = f.parts.session->shared().generation.load();
  ::kill(first, SIGKILL);
  f.wait_exit(first);
  EXPECT_GT(f.parts.session->shared().generation.load(), generation);  // the transfer was abandoned
  f.handle->open_file_window();
  ASSERT_TRUE(f.handle->window_pid());
  EXPECT_NE(*f.handle->window_pid(), first);
  EXPECT_EQ(f.log_lines(2), f.handle->session_url() + "\n" + f.handle->session_url() + "\n");
}

TEST(FileWindowHandle, SessionEndTerminatesTheWindowAndStopsTheServer) {
  Fixture f;
  f.handle->open_file_window();
  const auto pid = *f.handle->window_pid();
  const auto port = f.handle->server()->port();
  ASSERT_TRUE(port_accepts(port));
  // Keeps the server in a local, so it can still be waited on after the handle has closed.
  auto server = f.handle->server();
  f.handle->close_file_window();
  // Checked without polling: the child must be gone and reaped by the time close_file_window
  // returns.
  EXPECT_FALSE(process_alive(pid));  // terminated and reaped
  EXPECT_TRUE(f.parts.session->shared().cancelled.load());
  // The port is tried again after the server reports that it has stopped, as closing the handle
  // need not be the moment the listener goes away.
  ASSERT_TRUE(server->wait_stopped(std::chrono::seconds(10)));
  EXPECT_FALSE(port_accepts(port));
}

TEST(FileWindowHandle, MissingExecutableFailsAndALaterOpeningWorks) {
  Fixture f;
  f.program = f.dir / "no-such-program";
  EXPECT_THROW(f.handle->open_file_window(), Error);
  // A failed start must leave no pid behind, or the next opening would try to focus a window that
  // does not exist.
  EXPECT_FALSE(f.handle->window_pid());
  f.program = FILE_PEER_BINARY;
  f.handle->open_file_window();
  EXPECT_TRUE(f.handle->window_pid());
  EXPECT_EQ(f.log_lines(1), f.handle->session_url() + "\n");
}

}  // namespace
}  // namespace loomview::files
