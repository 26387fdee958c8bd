/*
 * Checks the fallback order of the machine binding and the computer name with a table of faked
 * identities and environment values, then checks the real system's binding for its prefix, its
 * length and a repeatable result.
 */
#include "platform/machine_id.h"

#include "platform/fake/fake_machine_identity.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace loomview::platform {
namespace {

using loomview::testing::ScopedEnv;

TEST(MachineId, BindingAndComputerNameFallBackInOrder) {
  struct Case {
    const char* label;
    std::optional<std::string> id, computername, hostname, system;
    std::string binding, name;
  };
  // The first row shows that a machine identifier decides only the binding, since the name is
  // still PC. The \xff row has a COMPUTERNAME that is set but not UTF-8, so HOSTNAME is used
  // instead.
  const Case cases[] = {
      {"machine id", "abc123", "PC", "h", "sys", "linux:abc123", "PC"},
      {"COMPUTERNAME", std::nullopt, "PC", "h", "sys", "fallback:linux:PC", "PC"},
      {"empty COMPUTERNAME", std::nullopt, "", "h", "sys", "fallback:linux:", ""},
      {"HOSTNAME", std::nullopt, std::nullopt, "h", "sys", "fallback:linux:h", "h"},
      {"invalid COMPUTERNAME", std::nullopt, "\xff", "h", "sys", "fallback:linux:h", "h"},
      {"gethostname", std::nullopt, std::nullopt, std::nullopt, "sys", "fallback:linux:sys", "sys"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "fallback:linux:unknown-host",
       "Remote computer"},
  };
  for (const Case& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.computername);
    ScopedEnv host("HOSTNAME", c.hostname);
    FakeMachineIdentity identity(c.id, c.system);
    EXPECT_EQ(machine_binding(identity), c.binding) << c.label;
    EXPECT_EQ(computer_name(identity), c.name) << c.label;
  }
}

// Either prefix passes, because whether an identifier can be read depends on the machine that runs
// the test.
TEST(MachineId, SystemIdentityGivesAUsableBinding) {
  const std::string binding = machine_binding(*make_system_machine_identity());
  EXPECT_TRUE(binding.rfind("linux:", 0) == 0 || binding.rfind("fallback:linux:", 0) == 0) << binding;
  EXPECT_LE(binding.size(), 512u);
  EXPECT_EQ(machine_binding(*make_system_machine_identity()), binding) << "stable across calls";
}

}  // namespace
}  // namespace loomview::platform
