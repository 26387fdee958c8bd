#pragma once

#include "common/error.h"

#include <exception>
#include <string>

namespace loomview::cli {

// The error's report as the process prints it after "Error: ": the message and, when it has
// causes, an empty line, "Caused by:" and one line per cause, outermost first. Ends with a line end.
std::string error_report(const Error& error);

// Exit status of a role's result: 0 for success; otherwise "Error: " and the report go to standard
// error and the status is 1.
int print_main_error(std::exception_ptr failure);

}  // namespace loomview::cli
