/*
 * Exercises the command-line front end as plain functions, without starting a session. Tables of
 * argument lists go through parse_cli, and each row is checked either for the fields of the
 * resulting Cli or for a rejection with status 2 and text in err alone. Further tests pin the help
 * text, the number parser, the console rule, the layout of error reports and the password taken
 * from the environment. Tables are walked in a loop, and each loop attaches the row's own text to
 * a failure so that the row can be found.
 */
#include "cli/cli_args.h"
#include "cli/console_rule.h"
#include "cli/error_report.h"
#include "cli/session_modes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace loomview::cli {
namespace {

// Puts the program name first, as parse_cli expects, so "host --tls" becomes loomview, host,
// --tls. Words end at whitespace and quotes mean nothing here, so an empty argument or one
// containing a space has to be given as a written-out vector instead.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out{"loomview"};
  std::istringstream in(line);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// Returns a reference into cli, so cli has to outlive the result. The expectations record a
// failure without ending the test; on a wrong alternative std::get then throws, which ends it.
// Rows that discard the result still check which subcommand was chosen.
template <typename T>
const T& command_as(const Cli& cli) {
  EXPECT_TRUE(cli.command.has_value());
  EXPECT_TRUE(std::holds_alternative<T>(*cli.command));
  return std::get<T>(*cli.command);
}

// Two variants are nested here: the command must hold Library, and the command inside that must
// hold T.
template <typename T>
const T& library_as(const Cli& cli) {
  const auto& lib = command_as<Library>(cli);
  EXPECT_TRUE(std::holds_alternative<T>(lib.command));
  return std::get<T>(lib.command);
}

// A row for a command line that must parse: args is cut by split, and check receives the Cli that
// came out.
struct Accepted {
  std::string args;
  std::function<void(const Cli&)> check;
};

// No subcommand leaves command empty, while the word "launcher" yields a Launcher value, so the
// two remain distinguishable after parsing. --data-dir is accepted on either side of the
// subcommand and lands in the same field.
TEST(CliParse, AcceptedCommandLines) {
  const std::vector<Accepted> cases = {
      {"", [](const Cli& c) { EXPECT_FALSE(c.command); EXPECT_FALSE(c.data_dir); }},
      {"--data-dir D", [](const Cli& c) { EXPECT_FALSE(c.command); EXPECT_EQ(c.data_dir, "D"); }},
      {"export-certificate out.der",
       [](const Cli& c) { EXPECT_EQ(command_as<ExportCertificate>(c).output, "out.der"); }},
      {"launcher", [](const Cli& c) { command_as<Launcher>(c); }},
      {"session-worker --data-dir D", [](const Cli& c) { command_as<SessionWorker>(c); EXPECT_EQ(c.data_dir, "D"); }},
      {"host-worker", [](const Cli& c) { command_as<HostWorker>(c); }},
      {"file-window", [](const Cli& c) { command_as<FileWindow>(c); }},
      {"identity", [](const Cli& c) { command_as<Identity>(c); }},
      {"library list", [](const Cli& c) { EXPECT_EQ(library_as<library::List>(c).search, ""); }},
      {"library list abc", [](const Cli& c) { EXPECT_EQ(library_as<library::List>(c).search, "abc"); }},
      {"library add 123456789 Office",
       [](const Cli& c) {
         const auto& a = library_as<library::Add>(c);
         EXPECT_EQ(a.id, "123456789");
         EXPECT_EQ(a.name, "Office");
         // Left-out notes arrive as an empty string, since the field is not an optional.
         EXPECT_EQ(a.notes, "");
       }},
      {"library edit 123456789 Office --notes n1",
       [](const Cli& c) { EXPECT_EQ(library_as<library::Edit>(c).notes, "n1"); }},
      {"library remove 123456789", [](const Cli& c) { EXPECT_EQ(library_as<library::Remove>(c).id, "123456789"); }},
      {"library history 123456789", [](const Cli& c) { EXPECT_EQ(library_as<library::History>(c).id, "123456789"); }},
      {"library comment 123456789 h7 fine",
       [](const Cli& c) {
         const auto& m = library_as<library::Comment>(c);
         EXPECT_EQ(m.history_id, "h7");
         EXPECT_EQ(m.comment, "fine");
       }},
      {"host",
       [](const Cli& c) {
         // With no options given, these values come from the member initialisers of Host, so
         // changing a default there must be matched here.
         const auto& h = command_as<Host>(c);
         EXPECT_EQ(h.bind, "0.0.0.0:9000");
         EXPECT_EQ(h.width, 1280u);
         EXPECT_EQ(h.height, 720u);
         EXPECT_FALSE(h.view_only || h.disable_keyboard || h.disable_mouse || h.disable_clipboard || h.tls ||
                      h.synthetic || h.disable_file_transfer || h.restrict_file_navigation);
         EXPECT_FALSE(h.password || h.receive_dir || h.share_dir);
       }},
      {"host --view-only --disable-keyboard --disable-mouse --disable-clipboard --tls -b 127.0.0.1:1 -p pw "
       "--synthetic --width +1600 --height 0 --receive-dir R --share-dir S --disable-file-transfer "
       "--restrict-file-navigation",
       [](const Cli& c) {
         const auto& h = command_as<Host>(c);
         EXPECT_TRUE(h.view_only && h.disable_keyboard && h.disable_mouse && h.disable_clipboard && h.tls &&
                     h.synthetic && h.disable_file_transfer && h.restrict_file_navigation);
         EXPECT_EQ(h.bind, "127.0.0.1:1");
         EXPECT_EQ(h.password, "pw");
         // The sign in "+1600" is accepted and dropped. A height of 0 also parses, so the parser
         // sets no lower bound on sizes beyond being unsigned.
         EXPECT_EQ(h.width, 1600u);
         EXPECT_EQ(h.height, 0u);
         EXPECT_EQ(h.receive_dir, "R");
         EXPECT_EQ(h.share_dir, "S");
       }},
      {"host --width 18446744073709551615", [](const Cli& c) { EXPECT_EQ(command_as<Host>(c).width, UINT64_MAX); }},
      {"--data-dir D host", [](const Cli& c) { command_as<Host>(c); EXPECT_EQ(c.data_dir, "D"); }},
      {"host --data-dir D", [](const Cli& c) { command_as<Host>(c); EXPECT_EQ(c.data_dir, "D"); }},
      {"--data-dir=D host", [](const Cli& c) { EXPECT_EQ(c.data_dir, "D"); }},
      {"library list --data-dir D", [](const Cli& c) { library_as<library::List>(c); EXPECT_EQ(c.data_dir, "D"); }},
      {"controller",
       [](const Cli& c) {
         const auto& k = command_as<Controller>(c);
         // Left-out options stay empty instead of receiving a default, which lets later code tell
         // "not given" from a given value.
         EXPECT_FALSE(k.connect || k.device_id || k.resolver_config || k.trust_cert || k.password || k.max_frames ||
                      k.receive_dir);
         EXPECT_FALSE(k.headless || k.control);
       }},
      {"controller -c 10.0.0.1:9000 --trust-cert h.der -p pw --headless --max-frames 0 --control --receive-dir R",
       [](const Cli& c) {
         const auto& k = command_as<Controller>(c);
         EXPECT_EQ(k.connect, "10.0.0.1:9000");
         EXPECT_EQ(k.trust_cert, "h.der");
         EXPECT_EQ(k.password, "pw");
         // Comparing an optional with 0u succeeds when it holds 0 and fails when it is empty, so
         // this proves that --max-frames 0 is kept as a real value.
         EXPECT_EQ(k.max_frames, 0u);
         EXPECT_TRUE(k.headless && k.control);
         EXPECT_EQ(k.receive_dir, "R");
       }},
      {"controller --device-id 123456789 --resolver-config r.json",
       [](const Cli& c) {
         // --resolver-config is accepted here because --device-id accompanies it; on its own it is
         // among the rejected lines.
         const auto& k = command_as<Controller>(c);
         EXPECT_EQ(k.device_id, "123456789");
         EXPECT_EQ(k.resolver_config, "r.json");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    const auto outcome = parse_cli(split(tc.args));
    // Has to be ASSERT, because tc.check dereferences cli below. A rejected row therefore ends the
    // whole test, and later rows are not run.
    ASSERT_TRUE(outcome.cli.has_value()) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    tc.check(*outcome.cli);
  }
}

// Arguments are written out one by one because several rows need an empty string, a leading space
// or bytes that are not UTF-8. The rows also fix that subcommand names are case-sensitive, that a
// repeated option is an error even with one --data-dir before the subcommand and one after it, and
// that --connect and --device-id exclude each other. 18446744073709551616 is 2^64, one more than
// the largest width accepted above.
TEST(CliParse, RejectedCommandLinesEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"loomview", "--data-dir"},
      {"loomview", "--data-dir", "D", "--data-dir", "E", "session-worker"},
      {"loomview", "--data-dir", "D", "host", "--data-dir", "E"},
      {"loomview", "Launcher"},
      {"loomview", "--version"},
      {"loomview", "host", "controller"},
      {"loomview", "export-certificate"},
      {"loomview", "export-certificate", ""},
      {"loomview", "--data-dir", "", "host"},
      {"loomview", "library", "remove"},
      {"loomview", "library", "bogus"},
      {"loomview", "library", "add", "123456789"},
      {"loomview", "library", "comment", "123456789", "h1"},
      {"loomview", "library", "list", "\xff\xfe"},
      {"loomview", "host", "--width", "-1"},
      {"loomview", "host", "--width=-1"},
      {"loomview", "host", "--width", "12px"},
      {"loomview", "host", "--width", " 12"},
      {"loomview", "host", "--width", ""},
      {"loomview", "host", "--width", "+"},
      {"loomview", "host", "--width", "18446744073709551616"},
      {"loomview", "controller", "--max-frames", "-5"},
      {"loomview", "host", "--bind", "a:1", "--bind", "b:1"},
      {"loomview", "host", "--view-only", "--view-only"},
      {"loomview", "host", "-p"},
      {"loomview", "controller", "-c", "h:1", "--device-id", "123456789"},
      {"loomview", "controller", "--connect", "h:1", "--device-id", "123456789"},
      {"loomview", "controller", "--resolver-config", "r.json"},
      {"loomview", "controller", "--bind", "x"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto outcome = parse_cli(args);
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.err.empty());
  }
}

// A missing library subcommand is an error that still shows the help: the same kind of text as for
// --help, but in err and with status 2, so a script reading standard output gets nothing.
TEST(CliParse, LibraryAloneShowsItsHelpOnStandardError) {
  const auto outcome = parse_cli({"loomview", "library"});
  EXPECT_FALSE(outcome.cli.has_value());
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("Manage locally saved devices and retained session history"), std::string::npos);
  EXPECT_NE(outcome.err.find("comment"), std::string::npos) << outcome.err;
}

TEST(CliParse, HelpGoesToStandardOutputWithStatusZero) {
  // Help counts as neither a command to run nor a failure: cli stays empty and the status is 0, so
  // a caller has to look at exit_status to tell it from a rejection.
  for (const auto& args : std::vector<std::vector<std::string>>{{"loomview", "--help"},
                                                                {"loomview", "-h"},
                                                                {"loomview", "host", "--help"},
                                                                {"loomview", "library", "add", "--help"}}) {
    const auto outcome = parse_cli(args);
    EXPECT_FALSE(outcome.cli.has_value());
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.err, "");
  }
  // Pins the value names, the environment variable and one full description, so rewording any of
  // these in the parser must be matched here.
  const auto host_help = parse_cli({"loomview", "host", "--help"}).out;
  for (const char* text : {"BIND", "PASSWORD", "WIDTH", "RECEIVE_DIR", "LOOMVIEW_PASSWORD",
                           "Restrict host file navigation to Shared and Received instead of accessible drives"}) {
    EXPECT_NE(host_help.find(text), std::string::npos) << text;
  }
}

// Overflow has to be detected, not inferred from an odd result: in wrapping 64-bit arithmetic
// 18446744073709551616 would become 0, but 99999999999999999999 would become the plausible
// 7766279631452241919. At most one sign is taken, and it needs a digit after it.
TEST(CliParse, UnsignedNumbers) {
  EXPECT_EQ(parse_unsigned("0"), 0u);
  EXPECT_EQ(parse_unsigned("+1600"), 1600u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "++1", "1 ", "0x10", "18446744073709551616", "99999999999999999999"}) {
    EXPECT_FALSE(parse_unsigned(bad)) << bad;
  }
}

// The arguments come without the program name. --data-dir and its value are stepped over, and the
// first other word decides: launcher, session-worker, host-worker and file-window give false,
// other words give true, and running out of words gives false. Names must match in full, so
// "Launcher" and "launcher\xff" give true. Lines that parse_cli would reject, such as a repeated
// --data-dir, still get an answer.
TEST(ConsoleRule, FirstDecisiveArgumentChooses) {
  struct Case {
    std::vector<std::string> args;
    bool attach;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--data-dir"}, false},
      {{"--data-dir", "D"}, false},
      {{"--data-dir", "D", "launcher"}, false},
      {{"--data-dir", "D", "--data-dir", "E", "session-worker"}, false},
      {{"host-worker"}, false},
      {{"file-window"}, false},
      {{"--data-dir=D", "host"}, true},
      {{"--data-dir", "host"}, false},  // host is the option's value
      {{"library"}, true},
      {{"identity"}, true},
      {{"export-certificate"}, true},
      {{"controller"}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"Launcher"}, true},
      {{"launcher\xff"}, true},
      {{"\xff"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(wants_parent_console(c.args), c.attach) << shown;
  }
}

// One cause is indented by four spaces without a number. With two or more, they are numbered from
// 0, outermost first, and further lines of a cause are indented by seven spaces, the width of "
// 1: ", to line up with its text.
TEST(ErrorReport, CausesAreListedUnderCausedBy) {
  EXPECT_EQ(error_report(Error("plain")), "plain\n");
  EXPECT_EQ(error_report(Error("top", Error("why"))), "top\n\nCaused by:\n    why\n");
  EXPECT_EQ(error_report(Error("top", Error("line one\nline two"))),
            "top\n\nCaused by:\n    line one\n    line two\n");
  const Error deep("top", Error("middle", Error("bottom\nmore")));
  EXPECT_EQ(error_report(deep), "top\n\nCaused by:\n    0: middle\n    1: bottom\n       more\n");
}

// A given option wins over the variable, and the variable is read at the time of each call.
TEST(SessionOptions, PasswordFromEnvironmentWhenOptionAbsent) {
  testing::ScopedEnv env(kPasswordEnv, "from-env");
  EXPECT_EQ(password_or_environment(std::nullopt), "from-env");
  EXPECT_EQ(password_or_environment(std::string("given")), "given");
  {
    // A variable that is set but empty counts as no password. The inner scope matters: the
    // expectations after it need "from-env" back once this object is gone.
    testing::ScopedEnv empty(kPasswordEnv, "");
    EXPECT_EQ(password_or_environment(std::nullopt), std::nullopt);
  }
  // The password is left unset so that the environment supplies it. disable_file_transfer arrives
  // inverted as transfer_enabled, and receive_dir is carried over even though transfers are off.
  Host host;
  host.receive_dir = "R";
  host.disable_file_transfer = true;
  const auto options = host_options_from(host);
  EXPECT_EQ(options.password, "from-env");
  EXPECT_EQ(options.file_transfer.receive_dir, "R");
  EXPECT_FALSE(options.file_transfer.transfer_enabled);
  EXPECT_FALSE(options.file_transfer.share_dir);
  EXPECT_EQ(controller_options_from(Controller{}).password, "from-env");
}

}  // namespace
}  // namespace loomview::cli
