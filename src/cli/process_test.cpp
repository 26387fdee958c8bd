// Runs the built executable as a child process.

#include "cli/command_line_modes.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"
#include "transport/host_identity.h"
#include "signaling/client.h"
#include "signaling/devices.h"
#include "store/library.h"
#include "store/session_lease.h"
#include "transport/trusted_certs.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace loomview::cli {
namespace {

using loomview::testing::read_file;
using loomview::testing::TempDir;

// What a finished child leaves behind. The status stays -1 when the child could not be started.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Environment of the child: ours without a display (so no message box can wait for a click),
// with the given variables set or (nullopt) removed.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // A variable named in changes is dropped here and added again below, so it never reaches the
    // child twice. The second loop does not filter, so a test can still hand the child a DISPLAY
    // of its own.
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || changes.count(name) != 0) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    // An empty value differs from nullopt: "" gives the entry "DISPLAY=", while nullopt leaves the
    // variable out altogether.
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Runs the built program to its end and collects its status and both streams. The streams go to
// files, not pipes: the parent reads nothing until the child has ended, and a full pipe would
// stall a child that writes a lot.
Run run_loomview(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env_changes = {}) {
  TempDir io;
  const auto out_path = (io / "out").string();
  const auto err_path = (io / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at its end from the start, so a child that reads it does not wait for the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_strings{LOOMVIEW_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_strings, which therefore must not change or go away before the
  // spawn; the same holds for envp and env_strings. Both arrays have to end with a null pointer.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_strings = child_environment(env_changes);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, LOOMVIEW_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  // posix_spawn returns its error code instead of setting errno. No child exists in this case, so
  // there is nothing to wait for.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << LOOMVIEW_BINARY;
    return run;
  }
  int wstatus = 0;
  // A signal can interrupt the wait, which then returns -1 with the child still running, so the
  // call is repeated.
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  // A child killed by a signal gets 128 plus the signal's number, as in a shell: signal 11 gives
  // 139. A crash thus cannot pass for one of the statuses 0, 1 or 2 that the tests expect.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

// The result follows the order of the list below, not that of the help text, so a comparison
// proves which names are shown but not how they are sorted. The space searched for after the name
// keeps "host" from matching a line for "host-worker".
std::vector<std::string> listed_subcommands(const std::string& help) {
  std::vector<std::string> names;
  for (const char* name : {"export-certificate", "launcher", "session-worker", "host-worker", "library", "identity",
                           "file-window", "host", "controller"}) {
    // Subcommand lines of the listing start with two spaces and the name.
    if (help.find(std::string("\n  ") + name + " ") != std::string::npos) names.emplace_back(name);
  }
  return names;
}

TEST(Process, HelpListsTheVisibleSubcommandsOnly) {
  const auto run = run_loomview({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Zelvan Loomview remote desktop application"), std::string::npos);
  EXPECT_NE(run.out.find("--data-dir"), std::string::npos);
  // listed_subcommands also looks for session-worker, host-worker and file-window, so one of these
  // appearing in the help would make the vectors differ.
  EXPECT_EQ(listed_subcommands(run.out),
            (std::vector<std::string>{"export-certificate", "launcher", "library", "identity", "host", "controller"}))
      << run.out;
}

TEST(Process, RejectedCommandLinesEndWithStatusTwo) {
  // A subcommand that lacks its action is rejected too; its help text goes to standard error, and
  // standard output stays empty for callers that read it.
  const auto lib = run_loomview({"library"});
  EXPECT_EQ(lib.status, 2);
  EXPECT_EQ(lib.out, "");
  EXPECT_NE(lib.err.find("Manage locally saved devices and retained session history"), std::string::npos);

  // In turn: a global option given twice, a negative width, and an address together with a device
  // ID.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--data-dir", "D", "--data-dir", "E", "session-worker"},
           {"host", "--width", "-1"},
           {"controller", "-c", "127.0.0.1:1", "--device-id", "123456789"}}) {
    const auto run = run_loomview(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.err.empty());
  }
}

TEST(Process, ExportCertificateWritesTheSameCertificateAndNoKey) {
  TempDir data;
  TempDir out;
  const auto first = out / "first.der";
  const auto second = out / "second.der";
  // Both runs share one data directory, so the second has to load the identity that the first one
  // created. A newly made identity would show up below as a different certificate.
  for (const auto& target : {first, second}) {
    const auto run = run_loomview({"--data-dir", data.path().string(), "export-certificate", target.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kCertificateExported) + "\n");
  }
  const auto cert = read_file(first);
  // Two empty files would compare equal, so the content is checked before the comparison.
  ASSERT_FALSE(cert.empty());
  EXPECT_EQ(read_file(second), cert);
  EXPECT_NO_THROW(transport::load_trusted_host_certificate(first));

  // The identity kept in the data directory is the one exported; its key went nowhere else.
  const auto identity = transport::identity_from_json(
      read_file(transport::command_line_tls_dir(data.path()) / std::string(transport::kIdentityFileName)));
  EXPECT_EQ(std::string(identity.cert_der.begin(), identity.cert_der.end()), cert);
  const std::string key(identity.key_der.begin(), identity.key_der.end());
  // Searching for an empty string succeeds at position 0, so a key that was not read fails this
  // check instead of passing it unnoticed.
  EXPECT_EQ(cert.find(key), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, hence the sort. The exact list also proves that the
  // export left no other file beside the certificates.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first.der", "second.der"}));
}

TEST(Process, ModeFailureIsReportedWithStatusOne) {
  TempDir data;
  const auto run = run_loomview({"controller", "--headless", "--trust-cert", (data / "missing.der").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_NE(run.out.find("loomview_cli: Starting remote desktop Controller connecting to 127.0.0.1:9000"),
            std::string::npos)
      << run.out;
}

TEST(Process, ControllerWithoutADisplayFailsBeforeItConnects) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back for the child's command line.
  // The socket listens from here on, so a connection would succeed and wait in its queue even
  // though nothing has accepted it yet.
  boost::asio::ip::tcp::acceptor host(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(host.local_endpoint().port());
  // Makes accept return at once with would_block when no connection is queued, which is how the
  // loop proves that the child never connected.
  host.non_blocking(true);
  // DISPLAY unset, set but empty, and naming a display that cannot be opened. The first two share
  // one message.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "no display is available (DISPLAY is not set)"},
      {"", "no display is available (DISPLAY is not set)"},
      {"no-such-display", "cannot open the display"},
  };
  for (const auto& [display, reason] : cases) {
    // QT_QPA_PLATFORM is removed so that a Qt platform chosen in the environment of the test run
    // cannot change the outcome.
    const auto run = run_loomview({"controller", "-c", address, "-p", "secret"},
                                  {{"DISPLAY", display}, {"QT_QPA_PLATFORM", std::nullopt}});
    EXPECT_EQ(run.status, 1) << reason;
    EXPECT_EQ(run.err, "Error: Cannot create viewer window: " + reason +
                           "; --headless runs the session without a window\n");
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket peer(io);
    // The child has ended by now, so a connection it had made would already be in the queue and
    // accept would return it.
    host.accept(peer, ec);
    EXPECT_EQ(ec, boost::asio::error::would_block) << "the controller connected with DISPLAY " << display.value_or("unset");
  }

  // --headless needs no display: it connects, and fails once the host closes without a word.
  host.non_blocking(false);
  // run_loomview blocks until the child ends, so the connection has to be accepted on another
  // thread. The socket is local to the lambda and closes right after the accept, which ends the
  // child's session.
  std::thread closer([&] {
    boost::asio::ip::tcp::socket peer(io);
    boost::system::error_code ec;
    host.accept(peer, ec);
  });
  const auto headless = run_loomview({"controller", "--headless", "-c", address}, {{"QT_QPA_PLATFORM", std::nullopt}});
  closer.join();
  EXPECT_EQ(headless.status, 1);
  // The exact reason for the failure is left open; it only must not be the missing window.
  EXPECT_EQ(headless.err.find("Cannot create viewer window"), std::string::npos) << headless.err;
}

TEST(Process, HostLogsItsStartThenFailsOnABusyAddress) {
  boost::asio::io_context io;
  // Holds the port for the whole test, so the child's attempt to listen on the same address fails.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string bind = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());

  // Without --tls the host never looks for a data directory.
  const auto run = run_loomview({"host", "--bind", bind},
                                {{"LOCALAPPDATA", std::nullopt}, {"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("loomview_cli: Starting remote desktop Host on " + bind), std::string::npos) << run.out;
  // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
  // reason follows as a cause and is not compared word for word.
  EXPECT_EQ(run.err.rfind("Error: Cannot listen on " + bind, 0), 0u) << run.err;
  EXPECT_NE(run.err.find("Caused by:"), std::string::npos);

  // The level "off" for the target loomview_cli removes the start line. The failure still shows in
  // the status, which does not depend on logging.
  const auto filtered = run_loomview({"host", "--bind", bind}, {{"SPDLOG_LEVEL", "loomview_cli=off"}});
  EXPECT_EQ(filtered.status, 1);
  EXPECT_EQ(filtered.out.find("Starting remote desktop Host"), std::string::npos) << filtered.out;
}

TEST(Process, LauncherRefusesAnInvalidSignalingEndpoint) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "LOOMVIEW_SIGNALING_URL is not configured"},
      {"", "LOOMVIEW_SIGNALING_URL is empty"},
      {"10.0.0.5:9000", "LOOMVIEW_SIGNALING_URL must use http://server:port or https://server"},
      {"http://0.0.0.0:8080", "Use a reachable signaling address"},
      {"http://a b", "invalid domain character"},
      {"http://", "empty host"},
      {"https://", "empty host"},
  };
  for (const auto& [value, reason] : cases) {
    // No arguments at all and the explicit "launcher" choose the same role, so each value is tried
    // with both.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"launcher"}}) {
      const auto run = run_loomview(args, {{"LOOMVIEW_SIGNALING_URL", value}});
      // The launcher ends with 0 here although it refused to start, so the failure can only be
      // seen in the text. The second line is the message box, written as "title: text" because the
      // child has no display.
      EXPECT_EQ(run.status, 0) << reason;
      EXPECT_EQ(run.err, "Invalid configuration: " + reason + "\nZelvan Loomview: Invalid configuration\n");
    }
  }
}

TEST(Process, LibraryPrintsPrettyJsonAndRefusesBadInputWithoutChanges) {
  TempDir data;
  const std::string dir = data.path().string();
  // Puts the shared data directory and the subcommand before the given arguments, so successive
  // calls work on the same library.
  auto library = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", dir, "library"});
    return run_loomview(args);
  };
  const auto empty = library({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "[]\n");

  // The reply that the changing commands (add, edit, comment and remove) print on success.
  const std::string saved = "{\n  \"saved\": true\n}\n";
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // "12345678" is one digit short of the accepted "123456789", and "12345678I" has the right
  // length but ends in a letter. The edit names a device that was never saved, and the comment a
  // session that does not exist.
  for (const auto& c : std::vector<Refused>{
           {{"add", "12345678", "Desk"}, "Device ID must contain 26 identity characters and a check character"},
           {{"add", "123456789", "   "}, "Name is required and must be at most 256 bytes"},
           {{"edit", "123456789", "Desk"}, "Saved device no longer exists"},
           {{"history", "12345678I"}, "Device ID must contain 26 identity characters and a check character"},
           {{"comment", "123456789", "nope", "hi"}, "Session history not found"},
       }) {
    const auto run = library(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + c.err + "\n");
  }
  // Still empty, so none of the refused commands left a device behind.
  EXPECT_EQ(library({"list"}).out, "[]\n");

  // Input is normalised before it is stored: "123 456-789" becomes "123456789" and "  Desk  "
  // becomes "Desk", as the listing below shows.
  EXPECT_EQ(library({"add", "123 456-789", "  Desk  ", "--notes", "by the window"}).out, saved);
  EXPECT_EQ(library({"add", "123456789", "Again"}).err, "Error: Device ID already exists; edit the saved entry\n");
  // The filter ignores case: "DESK" finds the device named "Desk".
  const auto listed = library({"list", "DESK"});
  EXPECT_EQ(listed.status, 0);
  // regex_match has to cover the whole output, so the key order, the two-space indentation and the
  // final line end are all part of what is tested. Only the two times are left open.
  const std::regex device_form(
      R"(\[\n  \{\n    "createdAt": "[0-9T:Z-]+",\n    "deviceId": "123456789",\n    "displayName": "Desk",\n)"
      R"(    "lastConnectedAt": null,\n    "lastDisconnectedAt": null,\n    "lastSessionDurationSeconds": null,\n)"
      R"(    "latestComment": "",\n    "notes": "by the window",\n    "totalConnectionCount": 0,\n)"
      R"(    "updatedAt": "[0-9T:Z-]+"\n  \}\n\]\n)");
  EXPECT_TRUE(std::regex_match(listed.out, device_form)) << listed.out;

  // A finished session of that device, then its comment.
  const auto local = store::new_local_store(data.path());
  const auto id = store::parse_device_id(std::string_view("123456789"));
  std::string history_id;
  {
    // The record is written by this process into the store that the child reads afterwards. The
    // block ends the lease before the next child starts.
    auto lease = store::begin_session_record(local, id, store::Direction::outgoing, "Ann", "ann@example.com");
    history_id = lease.history().history_id;
    // The duration is passed in, not measured, which is why the history below shows exactly 5
    // seconds.
    store::finalize_session_record(local, id, history_id, 5, store::Status::completed, "session_closed");
  }
  // Groups joined by dashes are a further accepted spelling of the same ID. The comment loses its
  // outer spaces and is listed as "went well".
  EXPECT_EQ(library({"comment", "123-456-789", history_id, " went well "}).out, saved);
  const auto history = library({"history", "123456789"});
  // The history ID becomes part of the pattern, so the characters * and $ in it are escaped first:
  // "*" turns into "\*". Unescaped they would act as operators and the ID would not match itself.
  const std::regex history_form(
      R"(\[\n  \{\n    "accountEmail": "ann@example.com",\n    "accountName": "Ann",\n    "comment": "went well",\n)"
      R"(    "commentPending": false,\n    "connectedAt": "[0-9T:Z-]+",\n    "deviceId": "123456789",\n)"
      R"(    "direction": "OUTGOING",\n    "disconnectReason": "session_closed",\n    "disconnectedAt": "[0-9T:Z-]+",\n)"
      R"(    "durationSeconds": 5,\n    "historyId": ")" +
      std::regex_replace(history_id, std::regex(R"([*$])"), R"(\$&)") + R"(",\n    "status": "completed"\n  \}\n\]\n)");
  EXPECT_TRUE(std::regex_match(history.out, history_form)) << history.out;
  EXPECT_EQ(library({"edit", "123456789", "Office"}).out, saved);
  EXPECT_EQ(library({"remove", "123456789"}).out, saved);
  // Removing a device that is already gone gives the same answer as the first removal.
  EXPECT_EQ(library({"remove", "123456789"}).out, saved);
  EXPECT_EQ(library({"list"}).out, "[]\n");
}

TEST(Process, IdentityPrintsTheDeviceIdInGroups) {
  TempDir data;
  // `identity` opens the stored sign-in, whose credential key lives outside the data directory.
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_DATA_HOME", (data / "keys").string()},
                                                                  {"LOOMVIEW_SIGNALING_URL", std::nullopt}};
  const auto first = run_loomview({"--data-dir", data.path().string(), "identity"}, env);
  EXPECT_EQ(first.status, 0) << first.err;
  // Five groups of five characters and one more make the 26 identity characters; the 27th is the
  // check character. That one may also be *, ~, $, = or U, which the other places do not allow.
  EXPECT_TRUE(std::regex_match(first.out, std::regex("([0-9A-HJKMNP-TV-Z]{5}-){5}[0-9A-HJKMNP-TV-Z][0-9A-HJKMNP-TV-Z*~$=U]\n")))
      << first.out;
  // The second run has to find the identity that the first one stored; a new one would print
  // another ID.
  EXPECT_EQ(run_loomview({"--data-dir", data.path().string(), "identity"}, env).out, first.out);
  {
    // Once this computer is registered, the stored sign-in's Remote ID is shown instead.
    const testing::ScopedEnv keys("XDG_DATA_HOME", *env.at("XDG_DATA_HOME"));
    testing::SignalingDouble server;
    auto client = signaling::open_signaling_client(data.path());
    signaling::set_signaling_address(client, server.origin());
    const auto remote = signaling::register_device(client, 9000);
    EXPECT_EQ(run_loomview({"--data-dir", data.path().string(), "identity"}, env).out,
              store::format_device_id(remote) + "\n");
  }

  TempDir broken;
  std::filesystem::create_directories(broken / "config");
  // "null" is valid JSON but no identity, so the refusal comes from the content and not from a
  // syntax error.
  loomview::testing::write_file(broken / "config/identity.json", "null");
  const auto refused = run_loomview({"--data-dir", broken.path().string(), "identity"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("Error: Identity is corrupt; restore your original identity file\n\nCaused by:\n"))
      << refused.err;
  // The file is left as it was: a corrupt identity is reported, not replaced by a new one.
  EXPECT_EQ(read_file(broken / "config/identity.json"), "null");

  // Without --data-dir and with no way to find the default one.
  const auto nowhere = run_loomview({"identity"}, {{"LOCALAPPDATA", std::nullopt}, {"HOME", std::nullopt},
                                                   {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(nowhere.status, 1);
  // The error has no causes, so the report ends after its first line and can be compared in full.
  EXPECT_EQ(nowhere.err, "Error: LOCALAPPDATA is unavailable\n");
}

}  // namespace
}  // namespace loomview::cli
