#pragma once

// The command line of the one executable: the global --data-dir, the nine subcommands and their
// arguments, parsed into Cli.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace loomview::cli {

namespace library {
struct List {
  std::string search;
};
struct Add {
  std::string id;
  std::string name;
  std::string notes;
};
struct Edit {
  std::string id;
  std::string name;
  std::string notes;
};
struct Remove {
  std::string id;
};
// One device's retained sessions (not the session-history record itself).
struct History {
  std::string id;
};
struct Comment {
  std::string id;
  std::string history_id;
  std::string comment;
};
}  // namespace library

using LibraryCommand = std::variant<library::List, library::Add, library::Edit, library::Remove,
                                    library::History, library::Comment>;

struct ExportCertificate {
  std::filesystem::path output;
};
struct Launcher {};
struct SessionWorker {};
struct HostWorker {};
struct Library {
  LibraryCommand command;
};
struct Identity {};
struct FileWindow {};

struct Host {
  bool view_only = false;
  bool disable_keyboard = false;
  bool disable_mouse = false;
  bool disable_clipboard = false;
  bool tls = false;
  std::string bind = "0.0.0.0:9000";
  std::optional<std::string> password;
  bool synthetic = false;
  std::uint64_t width = 1280;
  std::uint64_t height = 720;
  std::optional<std::filesystem::path> receive_dir;
  std::optional<std::filesystem::path> share_dir;
  bool disable_file_transfer = false;
  bool restrict_file_navigation = false;
};

struct Controller {
  std::optional<std::filesystem::path> trust_cert;
  std::optional<std::string> connect;
  std::optional<std::string> device_id;
  std::optional<std::filesystem::path> resolver_config;
  std::optional<std::string> password;
  bool headless = false;
  std::optional<std::uint64_t> max_frames;
  bool control = false;
  std::optional<std::filesystem::path> receive_dir;
};

using CliCommand = std::variant<ExportCertificate, Launcher, SessionWorker, HostWorker, Library, Identity,
                                FileWindow, Host, Controller>;

struct Cli {
  std::optional<std::filesystem::path> data_dir;
  std::optional<CliCommand> command;  // empty: no subcommand, the launcher
};

// What parsing gave: a Cli to run, or the text the parser printed and the status to end with
// (0 after a help request, 2 for a rejected command line).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments, program name first. Prints nothing.
ParseOutcome parse_cli(const std::vector<std::string>& args);

// Sizes and frame counts: decimal digits with an optional leading '+', within 64 bits.
std::optional<std::uint64_t> parse_unsigned(const std::string& text);

}  // namespace loomview::cli
