/*
 * Fills the option structs of the two session modes from the parsed arguments. File transfer
 * starts from the module's defaults, and directories replace them only where the user gave some.
 */
#include "cli/session_modes.h"

#include <cstdlib>

namespace loomview::cli {

// A password that was given wins even if it is an empty string; only the environment variable
// treats empty as absent.
std::optional<std::string> password_or_environment(const std::optional<std::string>& given) {
  if (given) return given;
  const char* env = std::getenv(kPasswordEnv);
  if (env != nullptr && *env != '\0') return std::string(env);
  return std::nullopt;
}

HostOptions host_options_from(const Host& fields) {
  HostOptions options;
  options.bind = fields.bind;
  options.password = password_or_environment(fields.password);
  options.view_only = fields.view_only;
  options.disable_keyboard = fields.disable_keyboard;
  options.disable_mouse = fields.disable_mouse;
  options.disable_clipboard = fields.disable_clipboard;
  options.synthetic = fields.synthetic;
  options.width = fields.width;
  options.height = fields.height;
  // Assigns the whole struct, so it has to come before the single fields set below, which it would
  // otherwise overwrite.
  options.file_transfer = files::default_file_transfer_options();
  if (fields.receive_dir) options.file_transfer.receive_dir = *fields.receive_dir;
  if (fields.share_dir) options.file_transfer.share_dir = *fields.share_dir;
  // The argument disables and the option enables, hence the negation.
  options.file_transfer.transfer_enabled = !fields.disable_file_transfer;
  options.file_transfer.restrict_navigation = fields.restrict_file_navigation;
  return options;
}

ControllerOptions controller_options_from(const Controller& fields) {
  ControllerOptions options;
  options.password = password_or_environment(fields.password);
  options.headless = fields.headless;
  options.max_frames = fields.max_frames;
  options.control = fields.control;
  options.file_transfer = files::default_file_transfer_options();
  // The receive directory is the only file transfer setting taken from the controller's arguments;
  // the others keep their defaults.
  if (fields.receive_dir) options.file_transfer.receive_dir = *fields.receive_dir;
  return options;
}

}  // namespace loomview::cli
