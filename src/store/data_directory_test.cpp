/*
 * Checks how the default data directory is chosen from three environment variables and that
 * choosing it leaves the disk alone. Each table row sets up all three variables, so the
 * environment of whoever runs the tests cannot affect the result.
 */
#include "store/data_directory.h"

#include "common/error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace loomview::store {
namespace {

using testing::ScopedEnv;

// For the variables, nothing means unset and "" means set but empty. The difference matters for
// LOCALAPPDATA: unset falls through to the next choice, empty gives a relative path.
struct Case {
  const char* name;
  std::optional<std::string> local_app_data;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // nothing: the unavailable error
};

TEST(DataDirectory, ResolvesInOrderOfPreference) {
  const Case cases[] = {
      {"local app data wins", "/la", "/xdg", "/home/u", "/la/Loomview"},
      {"empty local app data is relative", "", "/xdg", "/home/u", "Loomview"},
      {"xdg data home", std::nullopt, "/xdg", "/home/u", "/xdg/Loomview"},
      {"empty xdg is ignored", std::nullopt, "", "/home/u", "/home/u/.local/share/Loomview"},
      {"relative xdg is ignored", std::nullopt, "rel/data", "/home/u", "/home/u/.local/share/Loomview"},
      {"home fallback", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Loomview"},
      {"nothing resolves", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty home does not resolve", std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three guards live for one pass of the loop, so no row sees the values of the row before.
    ScopedEnv la("LOCALAPPDATA", c.local_app_data);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv home("HOME", c.home);
    if (c.expected) {
      EXPECT_EQ(data_directory(), std::filesystem::path(*c.expected));
    } else {
      try {
        (void)data_directory();
        // Reached only if no exception came. An exception of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "expected an error";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "LOCALAPPDATA is unavailable");
      }
    }
  }
}

TEST(DataDirectory, CreatesNothing) {
  testing::TempDir dir;
  ScopedEnv la("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(data_directory(), dir.path() / "Loomview");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Loomview"));
}

}  // namespace
}  // namespace loomview::store
