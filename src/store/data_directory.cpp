#include "store/data_directory.h"

#include "common/error.h"
#include "common/log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace loomview::store {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

constexpr std::string_view kLogTarget = "loomview_store::data_directory";

}  // namespace

void warn_if_data_directory_open(const std::filesystem::path& data_dir) {
  static std::atomic<bool> warned{false};
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (warned.exchange(true)) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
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
