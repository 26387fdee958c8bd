/*
 * Works out the default data directory from the environment and warns about one that others can
 * enter. The two functions share no state: the first only builds a path, the second only reads the
 * mode of the directory it is given.
 */
#include "store/data_directory.h"

#include "common/error.h"
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace loomview::store {

namespace {

// Keeps an unset variable apart from an empty one, which data_directory() treats differently for
// LOCALAPPDATA.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

constexpr std::string_view kLogTarget = "loomview_store::data_directory";

}  // namespace

void warn_if_data_directory_open(const std::filesystem::path& data_dir) {
  static std::atomic<bool> warned{false};
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(data_dir, ec);
  if (ec) return;
  const auto bits = static_cast<unsigned>(status.permissions()) & 07777;
  // Mode 0755 leaves 055 here and goes on to the warning, while 0700 leaves 0 and returns.
  if ((bits & 077) == 0) return;
  // Comes after the mode check, so a private directory does not use up the single warning. The
  // exchange lets just one of several threads through.
  if (warned.exchange(true)) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", bits);
  log::warn(kLogTarget, "data directory {} is open to other users (mode {}); only its owner should have access",
            data_dir.string(), mode);
}

std::filesystem::path data_directory() {
  if (auto local = env("LOCALAPPDATA")) return std::filesystem::path(*local) / kDataDirectoryName;
  // The XDG rules ignore an empty or relative data home.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / kDataDirectoryName;
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / kDataDirectoryName;
  }
  throw Error(std::string(kDataDirectoryUnavailable));
}

}  // namespace loomview::store
