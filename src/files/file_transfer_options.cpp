/*
 * Builds the starting settings from the environment; only the receive folder is computed, the rest
 * keep their struct defaults.
 */
#include "files/file_transfer_options.h"

#include <cstdlib>

namespace loomview::files {

FileTransferOptions default_file_transfer_options() {
  std::filesystem::path profile = ".";
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so the next name is tried.
    if (value != nullptr && *value != '\0') {
      profile = value;
      break;
    }
  }
  FileTransferOptions options;
  options.receive_dir = profile / "Downloads" / "Loomview";
  return options;
}

}  // namespace loomview::files
