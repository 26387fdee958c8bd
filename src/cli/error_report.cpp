/*
 * Turns a failure into what a process leaves behind: a report on standard error and an exit
 * status. print_main_error converts the exception to an Error and error_report lays out its
 * message and causes.
 */
#include "cli/error_report.h"

#include <fmt/format.h>

#include <cstdio>

namespace loomview::cli {
namespace {

// Appends text whose later lines carry the given indentation.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto nl = text.find('\n', start);
    if (!first) out += indent;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
    first = false;
  }
}

}  // namespace

std::string error_report(const Error& error) {
  const auto messages = error.messages();
  std::string out = error.message();
  if (messages.size() > 1) {
    out += "\n\nCaused by:";
    // The error's own message is messages[0]. With two messages the one cause stands unnumbered;
    // with three the causes are numbered 0 and 1.
    const bool numbered = messages.size() > 2;
    for (std::size_t i = 1; i < messages.size(); ++i) {
      out += '\n';
      if (numbered) {
        out += fmt::format("{:>5}: ", i - 1);
        // The prefix "    0: " is seven columns wide, so a cause's later lines align under its
        // first.
        append_indented(out, messages[i], std::string(7, ' '));
      } else {
        out += "    ";
        append_indented(out, messages[i], std::string(4, ' '));
      }
    }
  }
  out += '\n';
  return out;
}

int print_main_error(std::exception_ptr failure) {
  if (!failure) return 0;
  const std::string text = "Error: " + error_report(to_error(failure));
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace loomview::cli
