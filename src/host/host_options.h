#pragma once

// The options of the command-line host, and what the host loop is given from them.

#include "files/file_transfer_options.h"
#include "host/auth.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace loomview::host {

inline constexpr const char* kDefaultHostBind = "0.0.0.0:9000";
inline constexpr std::uint64_t kDefaultTestPictureWidth = 1280;
inline constexpr std::uint64_t kDefaultTestPictureHeight = 720;

struct HostOptions {
  bool view_only = false;
  bool disable_keyboard = false;
  bool disable_mouse = false;
  bool disable_clipboard = false;
  bool tls = false;
  std::string bind = kDefaultHostBind;
  std::optional<std::string> password;
  bool synthetic = false;
  std::uint64_t width = kDefaultTestPictureWidth;
  std::uint64_t height = kDefaultTestPictureHeight;
  std::optional<std::filesystem::path> receive_dir;
  std::optional<std::filesystem::path> share_dir;
  bool disable_file_transfer = false;
  bool restrict_file_navigation = false;
};

HostPolicy host_policy(const HostOptions& options);

// The user's defaults with the folders given, transfer as allowed and navigation as restricted.
files::FileTransferOptions host_file_transfer_options(const HostOptions& options);

}  // namespace loomview::host
