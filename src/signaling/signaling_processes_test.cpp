// The standalone double and the signaling child as real processes.
#include "signaling/exchange.h"

#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loomview::signaling {
namespace {

using testing::ChildProcess;
using testing::ScopedEnv;
using testing::TempDir;

// With port 0 the double is given no fixed port, so the test has to take the origin from the line
// the double prints before it can send anything.
TEST(SignalingProcesses, StandaloneDoubleOverHttpsUntilTerminated) {
  TempDir dir;
  const auto ca = testing::make_test_ca(dir.path());
  // Both the request made in this process and the one made by the exchange child must accept the
  // double's certificate, so the test root is set before either runs.
  ScopedEnv roots("SSL_CERT_FILE", ca.ca.string());
  ChildProcess server({SIGNALING_DOUBLE_BINARY, "--port", "0", "--tls", ca.server_cert.string(),
                        ca.server_key.string(), "--fault", "status:409:Busy"});
  const std::string line = server.read_line().value_or("");
  const std::string prefix = "signaling_double listening on https://127.0.0.1:";
  // Searching from position 0 finds the prefix only at the start of the line. The check has to
  // stop the test, because the substr below would throw on an empty line.
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::string origin = line.substr(std::string("signaling_double listening on ").size());

  SignalingClient c;
  c.address = origin;
  c.token = std::string(64, 'c');
  EXPECT_EQ(testing::error_message_of([&] { signaling_request(c, "GET", "/api/client/update", "", std::chrono::seconds(10)); }),
            "Busy");

  // The configured fault answers this other path too, so the child reports the same message, now
  // on its error stream and with status 1.
  const auto child = ChildProcess({SIGNALING_CHILD_BINARY, "exchange", origin, "GET", "/api/nowhere"}).wait();
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, "Busy\n");

  ::kill(server.pid(), SIGTERM);
  // Status 0 means that the double handles SIGTERM and ends by itself.
  EXPECT_EQ(server.wait().status, 0);
}

TEST(SignalingProcesses, ChildPrintsTheReplyOrTheErrorChain) {
  testing::SignalingDouble server;
  // This address has no scheme, so it also covers the bare form of the origin.
  const auto ok = ChildProcess({SIGNALING_CHILD_BINARY, "exchange", "127.0.0.1:" + std::to_string(server.port()),
                                "GET", "/api/client/update"})
                      .wait();
  EXPECT_EQ(ok.out, "{}");
  EXPECT_EQ(ok.status, 0);
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  // The name, colon and space take 16 characters and the token 64, so the line has 80.
  EXPECT_EQ(recorded[0].header_lines[1].size(), std::string("x-device-token: ").size() + 64);

  const auto bad =
      ChildProcess({SIGNALING_CHILD_BINARY, "exchange", "http://127.0.0.1:0", "GET", "/api/client/update"}).wait();
  EXPECT_EQ(bad.err, "Use a reachable signaling address\n");
  EXPECT_EQ(bad.status, 1);
}

}  // namespace
}  // namespace loomview::signaling
