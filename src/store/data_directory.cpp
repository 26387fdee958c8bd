#include "store/data_directory.h"

#include "common/error.h"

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

}  // namespace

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
