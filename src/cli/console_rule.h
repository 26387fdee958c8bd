#pragma once

#include <string>
#include <vector>

namespace loomview::cli {

// Whether a process started with these arguments (the program name left out) prints to the
// terminal that started it: the first argument that is not the global data-directory option
// decides; the roles that the program starts for itself, and the launcher, keep away from it.
bool wants_parent_console(const std::vector<std::string>& args);

}  // namespace loomview::cli
