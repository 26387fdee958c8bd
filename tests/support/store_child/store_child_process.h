/*
 * Passes the caller's arguments to the child, either kept as an object while it runs or waited for
 * in one call.
 */
#pragma once

// Runs the store_child test binary as a real child process.

#include "tests/support/child_process.h"

namespace loomview::testing {

class StoreChild : public ChildProcess {
 public:
  explicit StoreChild(const std::vector<std::string>& args, bool keep_stdin = false)
      : ChildProcess(with_program(args), keep_stdin) {}

 private:
  // Static because it runs before the ChildProcess base exists; {"d", "open"} becomes {program,
  // "d", "open"}.
  static std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> all{LOOMVIEW_STORE_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

inline ChildResult run_store_child(const std::vector<std::string>& args) { return StoreChild(args).wait(); }

}  // namespace loomview::testing
