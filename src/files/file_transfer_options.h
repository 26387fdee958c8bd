#pragma once

#include <filesystem>
#include <optional>

namespace loomview::files {

// The file settings one remote session starts with, on either side.
struct FileTransferOptions {
  std::filesystem::path receive_dir;
  std::optional<std::filesystem::path> share_dir;
  bool transfer_enabled = true;
  bool restrict_navigation = false;
};

// Receive folder: the user's profile folder (USERPROFILE, else HOME) joined with Downloads/Loomview,
// or ./Downloads/Loomview without either. Touches no file.
FileTransferOptions default_file_transfer_options();

}  // namespace loomview::files
