/*
 * Runs the system shell against scripts that take the place of the desktop's programs, and checks
 * which arguments reach them and which error texts come back. The fixture puts its own folder
 * first on PATH, and tests and scripts then talk through files: a test writes exit-status or hold,
 * a script appends to its calls file. Those control files must exist before the call that starts a
 * script, because the script looks at them while it runs.
 */
#include "platform/shell.h"

#include "common/error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace loomview::platform {
namespace {

namespace fs = std::filesystem;

// Stand-ins for xdg-open and loginctl, first on PATH: each appends its arguments, NUL-terminated,
// to calls-<name>, then exits with the status in exit-status (0 when missing). With hold present
// it waits until release appears (or the folder goes), like an opener that stays with the browser
// it started.
class ShellChildren : public ::testing::Test {
 protected:
  // Must stay declared before path: members are initialised in declaration order, and path's
  // initialiser reads dir.
  testing::TempDir dir;
  testing::ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};

  ShellChildren() {
    fs::create_directories(dir.path() / "bin");
    for (const char* name : {"xdg-open", "loginctl"}) {
      const fs::path script = dir.path() / "bin" / name;
      const std::string d = dir.path().string();
      testing::write_file(script, "#!/bin/sh\n"
                                  "printf '%s\\0' \"$@\" >> '" + d + "/calls-" + name + "'\n"
                                  "if [ -e '" + d + "/hold' ]; then\n"
                                  "  while [ -e '" + d + "/hold' ] && [ ! -e '" + d + "/release' ]; do /bin/sleep 0.05; done\n"
                                  "fi\n"
                                  "[ -e '" + d + "/exit-status' ] && exit \"$(cat '" + d + "/exit-status')\"\n"
                                  "exit 0\n");
      fs::permissions(script, fs::perms::owner_all);
    }
  }
  // Lets a script still waiting on hold leave its loop, at its next look after a 0.05 s sleep. The
  // members are destroyed after this body, so the folder is still there to write to.
  ~ShellChildren() override { testing::write_file(dir / "release", ""); }

  // Splits at each NUL, which no argument can contain, so newlines and spaces inside an argument
  // survive. Calls are not told apart: two calls with one argument each read the same as one call
  // with two.
  std::vector<std::string> calls(const std::string& name) {
    const std::string text = testing::read_file(dir / ("calls-" + name));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  // An empty result means nothing was thrown. Exceptions other than Error pass through and fail
  // the test.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(ShellChildren, AwkwardTextArrivesAsOneUnchangedArgument) {
  auto shell = make_system_shell();
  // The path below carries touch commands in both substitution forms, so this file appears if a
  // shell evaluates the path.
  const std::string marker = (dir / "x").string();
  const fs::path odd = dir.path() / ("a b \"q\" 'q' ; $(touch " + marker + ") `touch " + marker + "`\nend.avi");
  shell->open_path(odd);
  const std::string url = "http://127.0.0.1:1/p;$(touch%20x)'q'?a=b&c=$(id)";
  shell->open_url(url);
  EXPECT_EQ(calls("xdg-open"), (std::vector<std::string>{odd.string(), url}));
  shell->lock_session();
  EXPECT_EQ(calls("loginctl"), std::vector<std::string>{"lock-session"});
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(ShellChildren, RefusedAddressesStartNothing) {
  auto shell = make_system_shell();
  for (const char* url : {"file:///etc/passwd", "-h", "--help", "javascript:alert(1)", "", "https://", "http:relative",
                          "//127.0.0.1/x", "https://127.0.0.1/a b", "https://127.0.0.1/\n", "ftp://127.0.0.1/",
                          "mailto:a@b.test", "https://127.0.0.1/$(touch x) y"}) {
    EXPECT_EQ(error_of([&] { shell->open_url(url); }), kOnlyWebAddresses) << url;
  }
  // An absolute path starts with a slash, so refusing relative ones also keeps a path from
  // reaching the opener as an option.
  EXPECT_EQ(error_of([&] { shell->open_path("-h"); }), "Cannot open a relative path");
  EXPECT_TRUE(calls("xdg-open").empty());
}

TEST_F(ShellChildren, ExitStatusBecomesTheTexts) {
  testing::write_file(dir / "exit-status", "4");
  auto shell = make_system_shell();
  EXPECT_EQ(error_of([&] { shell->open_url("https://127.0.0.1/"); }), kCouldNotOpenBrowser);
  EXPECT_EQ(error_of([&] { shell->open_path(dir.path() / "r.avi"); }),
            "Windows could not open the selected file (ShellExecute error 4)");
  EXPECT_EQ(error_of([&] { shell->lock_session(); }), kCouldNotLockSession);
}

TEST_F(ShellChildren, OpenerStillRunningCountsAsOpened) {
  testing::write_file(dir / "hold", "");
  // This status would turn into an error if it were seen. The held script outlasts the 100 ms
  // wait, so the call returns before there is a status to read.
  testing::write_file(dir / "exit-status", "4");
  auto shell = make_system_shell(SystemShellOptions{.wait = std::chrono::milliseconds(100)});
  EXPECT_EQ(error_of([&] { shell->open_url("https://127.0.0.1/"); }), "");
}

TEST_F(ShellChildren, MissingOpenerIsTheSystemError) {
  // Replaces the fixture's PATH with a folder that is never created, so the lookup of the opener
  // finds nothing, not even an installed one.
  testing::ScopedEnv bare("PATH", (dir.path() / "empty").string());
  auto shell = make_system_shell();
  EXPECT_NE(error_of([&] { shell->open_url("https://127.0.0.1/"); }).find("No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace loomview::platform
