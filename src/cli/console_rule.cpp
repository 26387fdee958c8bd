#include "cli/console_rule.h"

#include "cli/cli_args.h"
#include "common/unicode_text.h"

#include <array>
#include <string_view>

namespace loomview::cli {

bool wants_parent_console(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 4> kQuietRoles = {"launcher", "session-worker", "host-worker",
                                                                   "file-window"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--data-dir") {
      ++i;  // its value
      continue;
    }
    // The prefix is ASCII, so a byte comparison matches the comparison of the lossily decoded text.
    if (arg.starts_with("--data-dir=")) continue;
    if (!text::is_valid_utf8(arg)) return true;
    for (auto role : kQuietRoles) {
      if (arg == role) return false;
    }
    return true;
  }
  return false;
}

}  // namespace loomview::cli
