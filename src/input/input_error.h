#pragma once

#include "common/error.h"

#include <string_view>

namespace loomview::input {

inline constexpr std::string_view kLogTarget = "loomview_input";

// The kind of the errors of injection. Messages:
//   send_input_failed      "Windows SendInput failed: {}" (the system's error)
//   platform_failure       "Platform injection error: {}"
//   accessibility_denied   "Permission denied (Accessibility permissions required for input injection)"
//   invalid_event          "Invalid event: {}"
enum class InputErrorKind { send_input_failed, platform_failure, accessibility_denied, invalid_event };

Error send_input_failed(std::string_view system_error);
Error platform_failure(std::string_view text);
Error accessibility_denied();
Error invalid_event(std::string_view text);

}  // namespace loomview::input
