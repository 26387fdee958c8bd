// The data directory holds accounts, history and keys: whatever the program makes in it is for its
// owner alone, whatever the umask. Real processes: the headless launcher signed in against the
// signaling double, and a recorded `loomview controller` session against a `loomview host` child.

#include "store/device_id.h"
#include "tests/support/child_process.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/raw_http.h"
#include "tests/support/signaling_double/signaling_double.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace loomview::testing;
namespace store = loomview::store;
using namespace std::chrono_literals;

constexpr const char* kSecret = "privacy-secret";
// The launcher's first output line starts with exactly this text, and the address follows it; the
// tests match it before they read the address.
constexpr std::string_view kRunningAt = "Zelvan Loomview is running. Open this address in a browser on this computer: ";

// The umask of a careless desktop session for the test's children.
class ScopedUmask {
 public:
  // umask() can only be read by setting it, so the old mask is kept from this call and put back by
  // the destructor. The mask belongs to the whole process and is inherited by children started
  // while this object lives. With 022, a file created with mode 0666 ends up as 0644, which
  // not_private reports.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Where a launcher's page is served and the token its requests carry. Port 0 means that no address
// was found.
struct Page {
  std::uint16_t port = 0;
  std::string token;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // Sends the request as the page itself would: Host and Origin name the same address, and the
  // token goes in the Authorization header.
  HttpReply post(const std::string& body) const {
    return http_exchange(port, "POST /action HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                                   "\r\nAuthorization: Bearer " + token +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  nlohmann::json state() const {
    const auto r = http_exchange(port, "GET /state HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                                           "\r\nConnection: close\r\n\r\n");
    return nlohmann::json::parse(r.body, nullptr, false);
  }
};

// The token is the 64 hex digits after "/#", which must end the line. A line that doesn't match
// gives a default Page, so callers check for port 0.
Page page_of(const std::string& line) {
  static const std::regex kUrl(R"(http://127\.0\.0\.1:(\d+)/#([0-9a-f]{64})$)");
  std::smatch m;
  if (!std::regex_search(line, m, kUrl)) return {};
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

// Every entry below root (root included) whose mode is not 0700 for a folder or 0600 for a file.
std::vector<std::string> not_private(const fs::path& root) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    // lstat doesn't follow links, so a link is judged as itself and not by its target. An entry
    // that has gone since it was listed is passed over.
    if (::lstat(p.c_str(), &st) != 0) return;
    // Keeps the setuid, setgid and sticky bits too, so a folder of mode 1700 is reported as well.
    const unsigned mode = st.st_mode & 07777;
    // What is neither a folder nor a regular file, such as a link, a socket or a pipe, is reported
    // whatever its mode.
    if ((S_ISDIR(st.st_mode) && mode != 0700) || (S_ISREG(st.st_mode) && mode != 0600) ||
        (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
      char text[8];
      std::snprintf(text, sizeof text, "%04o", mode);
      found.push_back(p.string() + " " + text);
    }
  };
  // The iterator below yields only what lies inside root, so root is checked on its own.
  check(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
  return found;
}

// Runs argv as user nobody (root only); its exit status.
int run_as_nobody(const std::vector<std::string>& argv) {
  // The supplementary groups must be cleared as well, or the command would keep those of root and
  // might read through a group's permission.
  std::vector<std::string> full{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  ChildProcess child(full);
  return child.wait().status;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character after each match, so overlapping ones count too; the messages
  // searched for here don't overlap themselves.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DataPrivacyE2e, EverythingTheProgramMakesInTheDataDirectoryIsTheOwnersAlone) {
  // Set before any child starts, since each takes its mask from this process.
  ScopedUmask careless(022);
  TempDir home;
  // With the two variables below unset, the launcher falls back to .local/share/Loomview under
  // this temporary home, which is the folder checked later.
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  // The one-time code is fixed, so verify_otp below can send 424242 without reading any message.
  SignalingDouble server{DoubleOptions{.otp = std::string("424242")}};
  ScopedEnv origin("LOOMVIEW_SIGNALING_URL", server.origin());
  const fs::path data = home / ".local/share/Loomview";

  // A fresh launcher in the default data directory, signed in.
  {
    ChildProcess launcher({LOOMVIEW_BINARY, "launcher"});
    const auto line = launcher.read_line();
    ASSERT_TRUE(line && line->starts_with(kRunningAt)) << line.value_or("") << launcher.wait().err;
    const Page page = page_of(*line);
    ASSERT_NE(page.port, 0) << *line;
    EXPECT_EQ(page.post(R"({"action":"request_otp","name":"Ann","id":"ann@example.test"})").status, 200);
    EXPECT_EQ(page.post(R"({"action":"verify_otp","id":"ann@example.test","comment":"424242"})").status, 200);
    bool signed_in = false;
    // Signing in finishes after the reply to verify_otp, so the state is polled: up to 600 times
    // 50 ms, about 30 s.
    for (int i = 0; i < 600 && !signed_in; ++i) {
      signed_in = page.state().value("authenticated", false);
      if (!signed_in) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(signed_in);
    ::kill(launcher.pid(), SIGTERM);
    const auto end = launcher.wait();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");  // a folder it made itself is never warned of
  }

  // A session recorded in the history, with its lease, through the development resolver.
  HostChild host(LOOMVIEW_BINARY, false, kSecret);
  ASSERT_TRUE(host.ready()) << host.problem;
  const auto id = store::generate_device_id();
  // Maps the made-up device id to the address of the host child, so that the controller finds it
  // by id.
  write_file(data / "config/resolver.json",
             R"({"schemaVersion":1,"endpoints":{")" + id.text() + R"(":")" + host.address + R"("}})");
  // This file is the test's own and not the program's. It gets 0600 by hand, or the mode left by
  // the test's umask could be reported below.
  fs::permissions(data / "config/resolver.json", fs::perms::owner_read | fs::perms::owner_write);
  Child session(LOOMVIEW_BINARY, home, "session",
                {"controller", "--device-id", id.text(), "--headless", "-p", kSecret, "--max-frames", "5"});
  EXPECT_EQ(session.wait(), 0) << session.err();
  EXPECT_NE(session.out().find("Session history saved: "), std::string::npos) << session.out();

  // These must exist first: the check of modes only says something about files that were really
  // made.
  ASSERT_TRUE(fs::exists(data / "data/loomview.db"));
  ASSERT_TRUE(fs::exists(data / "config/identity.json"));
  ASSERT_TRUE(fs::exists(data / "config/signaling.json"));
  ASSERT_TRUE(fs::is_directory(data / "data/leases"));
  EXPECT_EQ(not_private(data), std::vector<std::string>{});

  // The modes have been checked by now; only the attempts to read as another user are skipped
  // without root.
  if (::geteuid() != 0) GTEST_SKIP() << "reading as user nobody needs root";
  // Only the data directory's own modes stand in the way.
  for (fs::path p = data.parent_path(); p != home.path().parent_path(); p = p.parent_path()) {
    // Opens the way for others through share, .local and the home folder, stopping before the data
    // directory. Otherwise a closed parent would refuse nobody, and the directory's own modes
    // would go untested.
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  // Proves that nobody gets as far as the data directory's parent, so the refusals below can't
  // come from a folder higher up.
  EXPECT_EQ(run_as_nobody({"/usr/bin/test", "-x", data.parent_path().string()}), 0) << "the path must be open";
  EXPECT_NE(run_as_nobody({"/usr/bin/sqlite3", "-readonly", (data / "data/loomview.db").string(),
                           "SELECT count(*) FROM settings"}),
            0);
  EXPECT_NE(run_as_nobody({"/usr/bin/cat", (data / "config/identity.json").string()}), 0);
}

TEST(DataPrivacyE2e, ADataDirectoryOpenToOthersIsUsedAndWarnedOfOnce) {
  TempDir base;
  const fs::path data = base / "Open";
  fs::create_directory(data);
  // Mode 0755, set explicitly because the mode create_directory leaves depends on the umask.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv origin("LOOMVIEW_SIGNALING_URL", "http://127.0.0.1:1");
  const std::string warning = "data directory " + data.string() + " is open to other users (mode 0755)";

  ChildProcess identity({LOOMVIEW_BINARY, "--data-dir", data.string(), "identity"});
  const auto shown = identity.wait();
  EXPECT_EQ(shown.status, 0) << shown.err;
  // Both streams are searched together: the warning may come on either, but only once in all.
  EXPECT_EQ(count_of(shown.out + shown.err, warning), 1u) << shown.out << shown.err;

  ChildProcess launcher({LOOMVIEW_BINARY, "--data-dir", data.string(), "launcher"});
  const auto line = launcher.read_line();
  ASSERT_TRUE(line && line->starts_with(kRunningAt)) << line.value_or("");
  ::kill(launcher.pid(), SIGTERM);
  const auto end = launcher.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(count_of(end.err, warning), 1u) << end.err;
  // A single line break in all of standard error: the warning is the only thing written there.
  EXPECT_EQ(count_of(end.err, "\n"), 1u) << end.err;

  // Used as it is: its mode stays, what is made inside it is private.
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The program may warn about the folder but must not tighten it.
  EXPECT_EQ(st.st_mode & 0777, 0755);
  // The subfolders are checked one by one because the data directory itself, at 0755, would be
  // reported.
  EXPECT_EQ(not_private(data / "config"), std::vector<std::string>{});
  EXPECT_EQ(not_private(data / "data"), std::vector<std::string>{});
}

}  // namespace
