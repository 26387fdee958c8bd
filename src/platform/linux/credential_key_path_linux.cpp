/*
 * Picks the credential key's path from the environment: an absolute XDG_DATA_HOME wins, then
 * .local/share under an absolute HOME; with neither it throws rather than settle for a relative
 * path.
 */
#include "platform/protected_data.h"

#include "common/error.h"

#include <cstdlib>

namespace loomview::platform {

std::filesystem::path default_credential_key_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "loomview" / "credentials.key";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "loomview" / "credentials.key";
  }
  throw Error(std::string(kNoCredentialKeyFolder));
}

}  // namespace loomview::platform
