#include "cli/process_entry.h"

#include "cli/cli_args.h"
#include "cli/command_line_modes.h"
#include "cli/console_rule.h"
#include "cli/error_report.h"
#include "cli/role_entries.h"
#include "common/log.h"

#include <cstdio>
#include <exception>
#include <variant>

namespace loomview::cli {
namespace {

void write_stream(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The exit status: a launcher that could not start ends with 1, so a caller sees the failure.
int start_launcher(const std::optional<std::filesystem::path>& data_dir, platform::MessageBoxes& boxes) {
  try {
    check_signaling_endpoint();
  } catch (...) {
    const Error e = to_error(std::current_exception());
    write_stream(stderr, "Invalid configuration: " + e.chain() + "\n");
    boxes.show_information(kProductTitle, "Invalid configuration");
    return 0;
  }
  const auto report = [&boxes](const Error& e) {
    write_stream(stderr, "Cannot open Zelvan Loomview: " + e.chain() + "\n");
    boxes.show_information(kProductTitle, "Cannot open Zelvan Loomview Legacy.\n\n" + e.chain() +
                                              "\n\nThis edition requires a desktop session or a browser on this computer.");
  };
  // Standard output carries the page's address; the launcher's log lines go to standard error.
  log::init_stderr();
  try {
    run_native_launcher(data_dir, report);
  } catch (...) {
    const Error e = to_error(std::current_exception());
    report(e);
    return 1;
  }
  return 0;
}

void open_file_window(platform::MessageBoxes& boxes) {
  try {
    build_file_transfer_window();
  } catch (...) {
    const Error e = to_error(std::current_exception());
    boxes.show_information(kFileWindowTitle,
                           e.message() + "\nClose File Transfer and reopen it from the viewer menu.");
    throw e;
  }
}

int run_role(Cli cli, platform::MessageBoxes& boxes) {
  const auto data_dir = cli.data_dir;
  if (!cli.command || std::holds_alternative<Launcher>(*cli.command)) {
    return start_launcher(data_dir, boxes);
  } else if (std::holds_alternative<SessionWorker>(*cli.command)) {
    run_session_worker();
  } else if (std::holds_alternative<HostWorker>(*cli.command)) {
    run_host_worker();
  } else if (std::holds_alternative<FileWindow>(*cli.command)) {
    open_file_window(boxes);
  } else {
    run_command_line_mode(std::move(cli));
  }
  return 0;
}

}  // namespace

int program_main(const std::vector<std::string>& args, platform::MessageBoxes& boxes) {
  // On this system a process started from a terminal already writes to it, so there is no console
  // to attach; the rule still decides, so that the choice stays in one place.
  const bool wants_console =
      wants_parent_console(args.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>(args.begin() + 1, args.end()));
  (void)wants_console;

  ParseOutcome parsed = parse_cli(args);
  if (!parsed.cli) {
    write_stream(stdout, parsed.out);
    write_stream(stderr, parsed.err);
    return parsed.exit_status;
  }
  try {
    return run_role(std::move(*parsed.cli), boxes);
  } catch (...) {
    return print_main_error(std::current_exception());
  }
}

}  // namespace loomview::cli
