#include "launcher_window/launcher_main.h"

#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace loomview::launcher_window {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ScopedEnv;
using testing::TempDir;

struct Address {
  std::uint16_t port = 0;
  std::string token;
};

Address address_of(const std::string& url) {
  static const std::regex kUrl(R"(^http://127\.0\.0\.1:(\d+)/#([0-9a-f]{64})$)");
  std::smatch m;
  if (!std::regex_match(url, m, kUrl)) return {};
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

std::string get(const Address& a, const std::string& path, bool with_token = true) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) + "\r\n";
  if (with_token) r += "Authorization: Bearer " + a.token + "\r\n";
  return r + "\r\n";
}

// Reads one answer from a kept-alive connection: its status, or 0 once the connection is gone.
int read_status(int fd) {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::read(fd, &c, 1) != 1) return 0;
    head += c;
  }
  std::size_t length = 0;
  std::smatch m;
  if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *(\\d+)"))) length = std::stoul(m[1]);
  std::string body(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, body.data() + got, length - got);
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
  }
  return std::stoi(head.substr(9, 3));
}

// A recording xdg-open: writes its argument and a copy of the file it was given, then ends with
// the given status.
fs::path recording_opener(const TempDir& dir, int status) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path script = bin / "xdg-open";
  testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" + (dir / "opened").string() + "\"\ncp \"$1\" \"" +
                                  (dir / "copy").string() + "\"\nexit " + std::to_string(status) + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return bin;
}

std::vector<std::string> launcher_args(const TempDir& data) {
  return {LOOMVIEW_BINARY, "--data-dir", data.path().string(), "launcher"};
}

// A desktop session as the launcher sees it (a display named, a private runtime folder) whose
// xdg-open is recording_opener's, ending with the given status.
struct DesktopWithOpener {
  explicit DesktopWithOpener(int opener_status)
      : path_env("PATH", recording_opener(tools, opener_status).string() + ":" + old_path()) {
    fs::permissions(runtime.path(), fs::perms::owner_all);
  }
  static std::string old_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  TempDir data;
  TempDir tools;
  TempDir runtime;
  ScopedEnv signaling{"LOOMVIEW_SIGNALING_URL", "http://127.0.0.1:1"};
  ScopedEnv display{"DISPLAY", ":424242"};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
  ScopedEnv path_env;
};

TEST(LauncherRole, PrintsItsAddressServesThePageAndEndsCleanlyOnSigterm) {
  TempDir data;
  ScopedEnv signaling("LOOMVIEW_SIGNALING_URL", "http://127.0.0.1:1");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ChildProcess launcher(launcher_args(data));
  const auto line = launcher.read_line();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind(std::string(kRunningAt), 0), 0u) << *line;
  const Address a = address_of(line->substr(kRunningAt.size()));
  ASSERT_NE(a.port, 0) << *line;

  const auto page = testing::http_exchange(a.port, get(a, "/", false));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("__loomviewUpdate"), std::string::npos);
  const auto state = testing::http_exchange(a.port, get(a, "/state"));
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find("\"revision\""), std::string::npos);

  // One launcher per data directory: a second start has the first print its address again.
  {
    ChildProcess second(launcher_args(data));
    const auto r = second.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(launcher.read_line(), *line);
  }

  // A page that keeps polling learns that the application has closed.
  const int fd = testing::connect_loopback(a.port);
  ASSERT_GE(fd, 0);
  auto poll = [&] {
    const std::string r = get(a, "/state");
    if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) return 0;
    return read_status(fd);
  };
  // The connection is served before the stop, so the server knows it.
  ASSERT_EQ(poll(), 200);
  ::kill(launcher.pid(), SIGTERM);
  int status = 200;
  while (status == 200) status = poll();
  ::close(fd);
  EXPECT_EQ(status, 503);
  const auto end = launcher.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  // The address holds the token: it never reaches the log.
  EXPECT_EQ(testing::read_file(data / "logs" / "client.log").find(a.token), std::string::npos);
}

TEST(LauncherRole, OpensThePageThroughAPrivateRedirectFile) {
  const DesktopWithOpener desk(0);
  const TempDir& data = desk.data;
  const TempDir& tools = desk.tools;
  const TempDir& runtime = desk.runtime;

  ChildProcess launcher(launcher_args(data));
  // The opener ran once the copy exists; nothing is printed.
  for (int i = 0; i < 600 && !fs::exists(tools / "copy"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(tools / "copy"));
  std::string opened = testing::read_file(tools / "opened");
  ASSERT_FALSE(opened.empty());
  opened.pop_back();
  const fs::path file(opened);
  EXPECT_EQ(file.parent_path(), runtime.path() / "loomview");
  struct stat st {};
  ASSERT_EQ(::stat((runtime.path() / "loomview").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  const std::string copy = testing::read_file(tools / "copy");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(copy, m, std::regex(R"(url=(http://127\.0\.0\.1:\d+/#[0-9a-f]{64}))"))) << copy;
  const Address a = address_of(m[1]);
  // The token is in the private file, never on the opener's command line.
  EXPECT_EQ(opened.find(a.token), std::string::npos);
  if (fs::exists(file)) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }

  // The first poll of the page ends the file's use.
  EXPECT_EQ(testing::http_exchange(a.port, get(a, "/state")).status, 200);
  for (int i = 0; i < 600 && fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(file));
  ::kill(launcher.pid(), SIGINT);
  const auto end = launcher.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
}

TEST(LauncherRole, AFailedBrowserStartPrintsTheAddress) {
  const DesktopWithOpener desk(3);
  const TempDir& data = desk.data;
  const TempDir& runtime = desk.runtime;

  ChildProcess launcher(launcher_args(data));
  const auto line = launcher.read_line();
  ASSERT_TRUE(line);
  EXPECT_NE(address_of(line->substr(std::min(line->size(), kRunningAt.size()))).port, 0) << *line;
  ::kill(launcher.pid(), SIGTERM);
  const auto end = launcher.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, std::string(kCannotOpenBrowser) + "\n");
  // The unused redirect file is gone.
  EXPECT_TRUE(fs::is_empty(runtime.path() / "loomview"));
}

// Starts a headless launcher, has a second start reopen it (the first prints its address again)
// and stops it; returns the first one's standard error.
std::string start_reopen_and_stop(const TempDir& data) {
  ChildProcess launcher(launcher_args(data));
  const auto line = launcher.read_line();
  EXPECT_TRUE(line && line->starts_with(kRunningAt)) << line.value_or("(no line)") << launcher.wait().err;
  if (!line) return {};
  {
    ChildProcess second(launcher_args(data));
    const auto r = second.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(launcher.read_line(), *line);
  }
  ::kill(launcher.pid(), SIGTERM);
  const auto end = launcher.wait();
  EXPECT_EQ(end.status, 0) << end.err;
  return end.err;
}

TEST(LauncherRole, ARuntimeFolderOfAnyLengthHoldsTheReopenSocket) {
  TempDir data;
  TempDir base;
  // 200 characters: far more than a socket address holds.
  fs::path runtime = base.path();
  while (runtime.string().size() < 200) runtime /= "folder-with-a-long-name";
  runtime = runtime.string().substr(0, 199) + "r";
  ASSERT_EQ(runtime.string().size(), 200u);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ScopedEnv signaling("LOOMVIEW_SIGNALING_URL", "http://127.0.0.1:1");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());
  EXPECT_EQ(start_reopen_and_stop(data), "");
  // The socket went with the launcher.
  EXPECT_TRUE(fs::is_empty(runtime / "loomview"));
}

// Without XDG_RUNTIME_DIR the folder's name in the shared temporary folder is predictable: one
// that is not this user's private folder is passed over, with one warning.
TEST(LauncherRole, ATakenTemporaryRuntimeFolderDoesNotStopTheLauncher) {
  enum class Taken { link, open_mode, other_user };
  for (const Taken taken : {Taken::link, Taken::open_mode, Taken::other_user}) {
    if (taken == Taken::other_user && ::geteuid() != 0) continue;  // only root can give a folder away
    SCOPED_TRACE(static_cast<int>(taken));
    TempDir data;
    TempDir tmp;
    TempDir elsewhere;
    const fs::path predictable = tmp / ("loomview-" + std::to_string(::geteuid()));
    switch (taken) {
      case Taken::link:
        fs::permissions(elsewhere.path(), fs::perms::owner_all);
        fs::create_directory_symlink(elsewhere.path(), predictable);
        break;
      case Taken::open_mode:
        fs::create_directory(predictable);
        fs::permissions(predictable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        break;
      case Taken::other_user:
        fs::create_directory(predictable);
        fs::permissions(predictable, fs::perms::owner_all);
        ASSERT_EQ(::chown(predictable.c_str(), 65534, 65534), 0);
        break;
    }
    ScopedEnv signaling("LOOMVIEW_SIGNALING_URL", "http://127.0.0.1:1");
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const std::string err = start_reopen_and_stop(data);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("runtime folder " + predictable.string() + " is not a private folder"), std::string::npos) << err;
    // Nothing was put into the taken folder; the private one beside it is 0700.
    EXPECT_TRUE(fs::is_empty(taken == Taken::link ? elsewhere.path() : predictable));
    int private_folders = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (!e.path().filename().string().starts_with(predictable.filename().string() + "-")) continue;
      ++private_folders;
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700);
    }
    EXPECT_EQ(private_folders, 1);  // the second start found the first one's folder
  }
}

// A start that fails after the back end's thread runs ends by itself, never by a signal: exit
// handlers must not tear libraries down under that thread.
TEST(LauncherRole, FailedStartsExitWithStatusOneAndTheirMessage) {
  TempDir data;
  TempDir base;
  testing::write_file(base / "not-a-folder", "");
  ScopedEnv signaling("LOOMVIEW_SIGNALING_URL", "http://127.0.0.1:1");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (base / "not-a-folder").string());
  const std::string message = "Cannot open Zelvan Loomview: Cannot register application window: Cannot create the "
                              "runtime folder " + (base / "not-a-folder" / "loomview").string() + ": Not a directory\n";
  for (int start = 0; start < 20; ++start) {
    ChildProcess launcher(launcher_args(data));
    const auto r = launcher.wait();
    ASSERT_EQ(r.status, 1) << "start " << start << " (-1: ended by a signal)\n" << r.err;
    ASSERT_TRUE(r.err.starts_with(message)) << r.err;
    ASSERT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    ASSERT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
  // The lease went with each failed start.
  ChildProcess again(launcher_args(data));
  EXPECT_EQ(again.wait().status, 1);
}

}  // namespace
}  // namespace loomview::launcher_window
