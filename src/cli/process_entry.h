#pragma once

// Process entry: chooses the role from the command line, runs it on the main thread and turns its
// result into the exit status (0 success, 1 error, 2 rejected command line, 0 after help; the
// launcher ends with 0 even when it cannot start).

#include "platform/message_box.h"

#include <string>
#include <vector>

namespace loomview::cli {

inline constexpr const char* kProductTitle = "Zelvan Loomview";
inline constexpr const char* kFileWindowTitle = "Cannot open File Transfer";

// The whole process, program name first.
int program_main(const std::vector<std::string>& args, platform::MessageBoxes& boxes);

}  // namespace loomview::cli
