/*
 * Runs the defaults under three combinations of the two variables and compares the folder as text;
 * the other settings must come out the same each time.
 */
#include "files/file_transfer_options.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace loomview::files {
namespace {

using loomview::testing::ScopedEnv;

TEST(FileTransferOptions, DefaultsFollowTheProfileFolder) {
  struct Case {
    std::optional<std::string> userprofile;
    std::optional<std::string> home;
    std::string expected;
  };
  // The first row sets both names and so proves that USERPROFILE wins over HOME.
  const Case cases[] = {
      {"/home/operator", "/ignored", "/home/operator/Downloads/Loomview"},
      {std::nullopt, "/home/op", "/home/op/Downloads/Loomview"},
      {std::nullopt, std::nullopt, "./Downloads/Loomview"},
  };
  for (const auto& c : cases) {
    // Each row covers both names, so that variables of the machine running the test cannot decide
    // the result.
    ScopedEnv profile("USERPROFILE", c.userprofile);
    ScopedEnv home("HOME", c.home);
    auto options = default_file_transfer_options();
    EXPECT_EQ(options.receive_dir.string(), c.expected);
    EXPECT_FALSE(options.share_dir.has_value());
    EXPECT_TRUE(options.transfer_enabled);
    EXPECT_FALSE(options.restrict_navigation);
  }
}

}  // namespace
}  // namespace loomview::files
