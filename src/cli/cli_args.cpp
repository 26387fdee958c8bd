/*
 * Turns a command line into a Cli value, or into the text and exit status to give back instead.
 * parse_cli builds a CLI11 parser whose options write into a Storage object, runs it, and only
 * after success copies the chosen subcommand's values into its own command type. Numbers and most
 * paths stay text until then; validators check them during the parse, so the later conversion can
 * rely on them. Nothing is printed here: help and error texts are returned in the outcome.
 */
#include "cli/cli_args.h"

#include "common/unicode_text.h"

#include <CLI/CLI.hpp>

#include <limits>
#include <memory>
#include <sstream>

namespace loomview::cli {
namespace {

// A repeated option is an error, so neither value silently wins over the other.
constexpr auto kThrow = CLI::MultiOptionPolicy::Throw;

// Validators leave the type name alone in help (empty description).
const CLI::Validator& non_empty_path() {
  // A CLI11 validator returns an empty string for a good value and the error message for a bad
  // one. Only emptiness is checked here, not whether the path exists.
  static const CLI::Validator v(
      [](std::string& s) { return s.empty() ? std::string("path must not be empty") : std::string(); }, "");
  return v;
}

const CLI::Validator& unicode_text() {
  static const CLI::Validator v(
      [](std::string& s) { return text::is_valid_utf8(s) ? std::string() : std::string("text is not valid UTF-8"); }, "");
  return v;
}

// Uses the same parse_unsigned as the later conversion, so a value that passes here is certain to
// convert there.
const CLI::Validator& unsigned_number() {
  static const CLI::Validator v(
      [](std::string& s) {
        return parse_unsigned(s) ? std::string()
                                 : "expected an unsigned decimal number of at most " +
                                       std::to_string(std::numeric_limits<std::uint64_t>::max());
      },
      "");
  return v;
}

// Where the parser writes the values; turned into Cli once parsing succeeded.
struct Storage {
  // Optional fields tell an option that was not given from one that was; plain strings are for
  // required values, values with a default, and texts where absent and empty mean the same.
  std::optional<std::string> data_dir;

  std::string output;

  std::string search;
  std::string add_id, add_name, add_notes;
  std::string edit_id, edit_name, edit_notes;
  std::string remove_id;
  std::string history_id_arg;
  std::string comment_id, comment_history_id, comment_text;

  // Switches and the bind address go straight into this object; the other settings are kept as
  // text beside it and filled in by selected_command.
  Host host;
  std::optional<std::string> host_password;
  // Kept as text so that the number validator sees what the user typed; these defaults must be
  // valid numbers themselves.
  std::string host_width = "1280";
  std::string host_height = "720";
  std::optional<std::string> host_receive_dir, host_share_dir;

  Controller controller;
  std::optional<std::string> trust_cert, connect, device_id, resolver_config, controller_password;
  std::optional<std::string> max_frames, controller_receive_dir;
};

// The options in app hold references into values, so a Definition must stay where it is once its
// options are defined. The subcommand pointers belong to app and are valid as long as it lives.
struct Definition {
  std::unique_ptr<CLI::App> app;
  Storage values;
  CLI::App* export_certificate = nullptr;
  CLI::App* launcher = nullptr;
  CLI::App* session_worker = nullptr;
  CLI::App* host_worker = nullptr;
  CLI::App* library = nullptr;
  CLI::App* list = nullptr;
  CLI::App* add = nullptr;
  CLI::App* edit = nullptr;
  CLI::App* remove = nullptr;
  CLI::App* history = nullptr;
  CLI::App* comment = nullptr;
  CLI::App* identity = nullptr;
  CLI::App* file_window = nullptr;
  CLI::App* host = nullptr;
  CLI::App* controller = nullptr;
};

// Options refuse a second occurrence; values are checked by their kind.
CLI::Option* text_option(CLI::App* app, const std::string& names, std::string& into, const std::string& value_name,
                         const std::string& help = "") {
  return app->add_option(names, into, help)->type_name(value_name)->multi_option_policy(kThrow)->check(
      unicode_text());
}
// For values that may be absent: into stays empty unless the option is given.
CLI::Option* text_option(CLI::App* app, const std::string& names, std::optional<std::string>& into,
                         const std::string& value_name, const std::string& help = "") {
  return app->add_option(names, into, help)->type_name(value_name)->multi_option_policy(kThrow)->check(
      unicode_text());
}
CLI::Option* path_option(CLI::App* app, const std::string& names, std::optional<std::string>& into,
                         const std::string& value_name, const std::string& help = "") {
  return app->add_option(names, into, help)->type_name(value_name)->multi_option_policy(kThrow)->check(
      non_empty_path());
}
CLI::Option* number_option(CLI::App* app, const std::string& names, std::string& into,
                           const std::string& value_name) {
  // The default shown in help is read from into at this moment, so it must be set before the call.
  return app->add_option(names, into)
      ->type_name(value_name)
      ->multi_option_policy(kThrow)
      ->check(unsigned_number())
      ->capture_default_str();
}
CLI::Option* number_option(CLI::App* app, const std::string& names, std::optional<std::string>& into,
                           const std::string& value_name) {
  // Shows no default, since an absent number has none here.
  return app->add_option(names, into)->type_name(value_name)->multi_option_policy(kThrow)->check(unsigned_number());
}
// CLI11 would accept a repeated flag by default; the policy refuses it, as for the other options.
CLI::Option* switch_option(CLI::App* app, const std::string& names, bool& into, const std::string& help = "") {
  return app->add_flag(names, into, help)->multi_option_policy(kThrow);
}

void define_library(Definition& d) {
  auto& v = d.values;
  d.library = d.app->add_subcommand("library", "Manage locally saved devices and retained session history");
  // Exactly one action is needed. Without one CLI11 throws RequiredError, which parse_cli answers
  // with the help of this subcommand.
  d.library->require_subcommand(1);

  d.list = d.library->add_subcommand("list");
  text_option(d.list, "search", v.search, "SEARCH");

  d.add = d.library->add_subcommand("add");
  // Names without dashes are positional and are filled in the order of definition, so swapping
  // these lines would swap the id and the name on the command line.
  text_option(d.add, "id", v.add_id, "ID")->required();
  text_option(d.add, "name", v.add_name, "NAME")->required();
  text_option(d.add, "--notes", v.add_notes, "NOTES");

  d.edit = d.library->add_subcommand("edit");
  text_option(d.edit, "id", v.edit_id, "ID")->required();
  text_option(d.edit, "name", v.edit_name, "NAME")->required();
  text_option(d.edit, "--notes", v.edit_notes, "NOTES");

  d.remove = d.library->add_subcommand("remove", "Remove the saved entry; connection history is retained");
  text_option(d.remove, "id", v.remove_id, "ID")->required();

  d.history = d.library->add_subcommand("history");
  text_option(d.history, "id", v.history_id_arg, "ID")->required();

  d.comment = d.library->add_subcommand("comment");
  // Three positionals in this order: ID, HISTORY_ID, COMMENT. A comment with spaces has to be
  // quoted in the shell to stay one argument.
  text_option(d.comment, "id", v.comment_id, "ID")->required();
  text_option(d.comment, "history_id", v.comment_history_id, "HISTORY_ID")->required();
  text_option(d.comment, "comment", v.comment_text, "COMMENT")->required();
}

void define_host(Definition& d) {
  auto& v = d.values;
  auto& h = v.host;
  auto* app = d.app->add_subcommand("host", "Run as remote desktop Host (screen capture & input receiver)");
  d.host = app;
  switch_option(app, "--view-only", h.view_only,
                "Permit screen viewing only; disable input, clipboard and file transfer");
  switch_option(app, "--disable-keyboard", h.disable_keyboard);
  switch_option(app, "--disable-mouse", h.disable_mouse);
  switch_option(app, "--disable-clipboard", h.disable_clipboard);
  switch_option(app, "--tls", h.tls, "Enable encrypted transport using the persistent local certificate");
  // The default shown in help is whatever Host sets for bind itself.
  text_option(app, "-b,--bind", h.bind, "BIND")->capture_default_str();
  // The environment variable is not read here: an absent password stays empty in the result, and
  // so it does for the controller.
  text_option(app, "-p,--password", v.host_password, "PASSWORD",
              "Host password; when absent, read from the LOOMVIEW_PASSWORD environment variable "
              "(preferred: other local users can see the command line)");
  switch_option(app, "--synthetic", h.synthetic);
  number_option(app, "--width", v.host_width, "WIDTH");
  number_option(app, "--height", v.host_height, "HEIGHT");
  path_option(app, "--receive-dir", v.host_receive_dir, "RECEIVE_DIR", "Folder where uploads are saved");
  path_option(app, "--share-dir", v.host_share_dir, "SHARE_DIR",
              "Folder whose immediate files may be downloaded by the controller");
  switch_option(app, "--disable-file-transfer", h.disable_file_transfer);
  switch_option(app, "--restrict-file-navigation", h.restrict_file_navigation,
                "Restrict host file navigation to Shared and Received instead of accessible drives");
}

void define_controller(Definition& d) {
  auto& v = d.values;
  auto& c = v.controller;
  auto* app =
      d.app->add_subcommand("controller", "Run as remote desktop Controller (view & control remote screen)");
  d.controller = app;
  path_option(app, "--trust-cert", v.trust_cert, "TRUST_CERT",
              "Trusted host certificate in DER format; enables verified TLS");
  auto* connect = text_option(app, "-c,--connect", v.connect, "CONNECT");
  auto* device_id = text_option(app, "--device-id", v.device_id, "DEVICE_ID",
                                "Resolve a permanent ID through the local development configuration");
  auto* resolver = path_option(app, "--resolver-config", v.resolver_config, "RESOLVER_CONFIG",
                               "Development resolver JSON (defaults to <data-dir>/config/resolver.json)");
  // Works in both directions: giving the two together is refused in either order. Giving neither
  // is accepted by the parser.
  connect->excludes(device_id);
  // One direction only: a resolver file without a device ID is refused, while a device ID alone is
  // fine.
  resolver->needs(device_id);
  text_option(app, "-p,--password", v.controller_password, "PASSWORD",
              "Host password; when absent, read from the LOOMVIEW_PASSWORD environment variable "
              "(preferred: other local users can see the command line)");
  switch_option(app, "--headless", c.headless);
  number_option(app, "--max-frames", v.max_frames, "MAX_FRAMES");
  switch_option(app, "--control", c.control,
                "Start with mouse and keyboard control enabled (F8 toggles control in the viewer)");
  path_option(app, "--receive-dir", v.controller_receive_dir, "RECEIVE_DIR", "Folder where downloads are saved");
}

void define_subcommands(Definition& d) {
  auto& app = *d.app;
  d.export_certificate =
      app.add_subcommand("export-certificate", "Export only the public host TLS certificate (never the private key)");
  // Spelled out because path_option writes into an optional, and this required path goes into a
  // plain string.
  d.export_certificate->add_option("output", d.values.output)
      ->type_name("OUTPUT")
      ->required()
      ->multi_option_policy(kThrow)
      ->check(non_empty_path());

  d.launcher = app.add_subcommand("launcher", "Open the native connection library");
  // The empty group name hides a subcommand from the help text; it can still be called.
  d.session_worker = app.add_subcommand("session-worker")->group("");
  d.host_worker = app.add_subcommand("host-worker")->group("");
  define_library(d);
  d.identity = app.add_subcommand("identity", "Display this account's persistent Device ID");
  d.file_window = app.add_subcommand("file-window")->group("");
  define_host(d);
  define_controller(d);
}

// Returned by pointer so that the Definition, and with it the strings the options write to, never
// changes its address.
std::unique_ptr<Definition> build_cli_command() {
  auto d = std::make_unique<Definition>();
  d->app = std::make_unique<CLI::App>("Zelvan Loomview remote desktop application", "loomview");
  auto& app = *d->app;
  app.add_option("--data-dir", d->values.data_dir,
                 "Override local identity/config storage (useful for isolated testing)")
      ->type_name("DATA_DIR")
      ->multi_option_policy(kThrow)
      ->check(non_empty_path());
  // Subcommands created from here on let the global option through at any depth.
  app.fallthrough();
  // No subcommand is allowed too, and then the command in the result is left unset.
  app.require_subcommand(0, 1);
  define_subcommands(*d);
  return d;
}

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

// Call this only after a successful parse that chose a subcommand. The controller is what remains
// when no other branch matched, so a new subcommand needs its own branch above that point.
CliCommand selected_command(const Definition& d) {
  const auto& v = d.values;
  if (d.export_certificate->parsed()) return ExportCertificate{v.output};
  if (d.launcher->parsed()) return Launcher{};
  if (d.session_worker->parsed()) return SessionWorker{};
  if (d.host_worker->parsed()) return HostWorker{};
  if (d.library->parsed()) {
    if (d.list->parsed()) return Library{library::List{v.search}};
    if (d.add->parsed()) return Library{library::Add{v.add_id, v.add_name, v.add_notes}};
    if (d.edit->parsed()) return Library{library::Edit{v.edit_id, v.edit_name, v.edit_notes}};
    if (d.remove->parsed()) return Library{library::Remove{v.remove_id}};
    if (d.history->parsed()) return Library{library::History{v.history_id_arg}};
    // The only action left, because the library subcommand demands exactly one of its six.
    return Library{library::Comment{v.comment_id, v.comment_history_id, v.comment_text}};
  }
  if (d.identity->parsed()) return Identity{};
  if (d.file_window->parsed()) return FileWindow{};
  if (d.host->parsed()) {
    // Starts from the copy holding the switches and the bind address, then adds what was kept as
    // text.
    Host h = v.host;
    h.password = v.host_password;
    // The result cannot be empty here: the text is either the default or has passed the validator.
    // 0 is accepted as a number at this stage.
    h.width = *parse_unsigned(v.host_width);
    h.height = *parse_unsigned(v.host_height);
    h.receive_dir = as_path(v.host_receive_dir);
    h.share_dir = as_path(v.host_share_dir);
    return h;
  }
  Controller c = v.controller;
  c.trust_cert = as_path(v.trust_cert);
  c.connect = v.connect;
  c.device_id = v.device_id;
  c.resolver_config = as_path(v.resolver_config);
  c.password = v.controller_password;
  // Without the option, the initial value of Controller stays in place.
  if (v.max_frames) c.max_frames = *parse_unsigned(*v.max_frames);
  c.receive_dir = as_path(v.controller_receive_dir);
  return c;
}

// Called without arguments, get_subcommands() lists the subcommands found on the command line, not
// all that are defined.
bool any_subcommand(const CLI::App& app) { return !app.get_subcommands().empty(); }

}  // namespace

// Accepts decimal digits with at most one leading plus sign. Empty text, a lone "+", a minus sign,
// spaces and values above 64 bits give nullopt; leading zeros are fine, so "+007" is 7.
std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so the value never wraps. For the maximum 18446744073709551615,
    // the last step has value 1844674407370955161: a digit 5 gives the limit 1844674407370955161
    // and passes, a digit 6 gives ...160 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The first element of args is taken as the program name and is not parsed as an argument.
ParseOutcome parse_cli(const std::vector<std::string>& args) {
  auto d = build_cli_command();
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  // Only pointers are stored, so args must stay unchanged until the parse is over.
  for (const auto& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back("loomview");
  // The closing null pointer follows the argv convention and is left out of the count passed to
  // parse.
  argv.push_back(nullptr);

  ParseOutcome outcome;
  try {
    d->app->parse(static_cast<int>(argv.size() - 1), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // CLI11 reports a request for help as an exception as well, so it has to be told apart from
    // real errors to get exit status 0.
    const bool help = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
                      dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr;
    // RequiredError also stands for a missing argument, as in "library add" without an ID. There
    // an action was found, so the case goes to the usual error text below.
    if (!help && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && d->library->parsed() &&
        !any_subcommand(*d->library)) {
      // `library` on its own shows what it can do, as a rejected command line.
      err << d->library->help(d->app->get_name());
      outcome.exit_status = 2;
    } else {
      // Writes help to out and error messages to err. Its own return code is dropped in favour of
      // 0 or 2.
      d->app->exit(e, out, err);
      outcome.exit_status = help ? 0 : 2;
    }
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // Reached only when the whole command line was accepted; after an error the cli field is not
  // set.
  Cli cli;
  if (d->values.data_dir) cli.data_dir = std::filesystem::path(*d->values.data_dir);
  if (any_subcommand(*d->app)) cli.command = selected_command(*d);
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace loomview::cli
