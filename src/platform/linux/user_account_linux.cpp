/*
 * Looks up the name of the effective user in the password database and gives the single root of
 * the file system.
 */
#include "platform/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace loomview::platform {

std::optional<std::string> current_user_name() {
  std::string buf(1024, '\0');
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
    // The buffer doubles from 1 KiB up to 1 MiB; an entry too large even for that gives no name.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    return std::string(found->pw_name);
  }
}

std::vector<std::filesystem::path> drive_roots() { return {std::filesystem::path("/")}; }

}  // namespace loomview::platform
