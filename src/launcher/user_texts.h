#pragma once

// What the user sees when a launcher action fails: one fixed text chosen from the action's name and
// the error's own message, never the error itself (that goes only to the log).

#include <span>
#include <string>
#include <string_view>

namespace loomview::launcher {

// One row of the table. `action` is a name, kEveryActionButConnect, or empty for any name; an
// empty `contains` matches every error text.
struct UserTextRule {
  std::string_view action;
  std::string_view contains;
  std::string_view shown;
};

inline constexpr std::string_view kEveryActionButConnect = "*";

// The rows in the order they are tried; the first that applies to the action and matches wins.
std::span<const UserTextRule> user_text_rules();

// Case-sensitive byte substring matching; error_text is the error's message without its causes.
std::string humanize_launcher_error(std::string_view action, std::string_view error_text);

}  // namespace loomview::launcher
