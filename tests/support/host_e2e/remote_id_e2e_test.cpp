// `loomview controller --device-id` with a nine-digit Remote ID: the host's computer registered
// its port with the signaling double, and the controller asks the double where that ID is.

#include "store/library.h"
#include "tests/support/child_process.h"
#include "tests/support/host_e2e/host_child.h"
#include "tests/support/signaling_double/signaling_double.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace loomview::testing;
namespace store = loomview::store;

constexpr const char* kSecret = "e2e-secret";

// The signaling double starts first because its origin goes into the environment that the later
// child processes inherit. The host must be ready before registration, which passes on its port.
TEST(RemoteIdE2e, AControllerReachesAHostRegisteredUnderItsRemoteId) {
  TempDir dir;
  SignalingDouble server;
  const ScopedEnv installed("LOOMVIEW_SIGNALING_URL", server.origin());
  const ScopedEnv keys("XDG_DATA_HOME", (dir / "keys").string());
  HostChild host(LOOMVIEW_BINARY, false, kSecret);
  ASSERT_TRUE(host.ready()) << host.problem;

  const auto registered =
      ChildProcess({SIGNALING_CHILD_BINARY, (dir / "host-data").string(), "register", std::to_string(host.port)}).wait();
  std::smatch id;
  // The pattern accepts exactly nine digits with no leading zero, and nothing else on the output.
  // The match refers into registered.out, so that string has to outlive the uses of id below.
  ASSERT_TRUE(std::regex_match(registered.out, id, std::regex(R"re(\{"id":"([1-9][0-9]{8})"\}\n)re")))
      << registered.out << registered.err;

  const std::string controller_data = (dir / "controller-data").string();
  Child controller(LOOMVIEW_BINARY, dir, "by-remote-id",
                   {"--data-dir", controller_data, "controller", "--device-id", id[1].str(), "--headless",
                    "--max-frames", "30", "-p", kSecret});
  EXPECT_EQ(controller.wait(), 0) << controller.out() << controller.err();
  // The controller was given no address, so printing the host's shows that the lookup supplied it.
  EXPECT_NE(controller.out().find("connecting to " + host.address), std::string::npos) << controller.out();
  EXPECT_NE(controller.out().find("Reached requested max frames (30)"), std::string::npos) << controller.out();
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Registration also talks to the double, so the lookup is expected as the last request, not the
  // sole one.
  EXPECT_EQ(requests.back().target, "/api/devices/resolve?id=" + id[1].str());
  // The same parser takes the nine-digit form, and the history is filed under that Remote ID.
  const auto remote = store::parse_device_id(id[1].str());
  EXPECT_EQ(store::list_history(store::new_local_store(controller_data), remote).size(), 1u);
}

}  // namespace
