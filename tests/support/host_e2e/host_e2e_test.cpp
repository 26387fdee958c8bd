// `loomview host` serving controllers, all of them child processes of the built binary, and the
// same host under a hostile load of raw-socket clients from several loopback addresses.

#include "tests/support/host_e2e/flood_scenario.h"
#include "tests/support/host_e2e/host_child.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using loomview::testing::Child;
using namespace std::chrono_literals;

constexpr const char* kSecret = "e2e-secret";

struct Host : loomview::testing::HostChild {
  explicit Host(bool tls) : HostChild(LOOMVIEW_BINARY, tls, kSecret) { EXPECT_TRUE(ready()) << problem; }

  std::unique_ptr<Child> controller(const std::string& name, const std::string& password, int frames) {
    std::vector<std::string> args{"controller", "-c", address, "--headless", "--max-frames", std::to_string(frames),
                                  "-p", password};
    if (!cert.empty()) {
      args.push_back("--trust-cert");
      args.push_back(cert);
    }
    return std::make_unique<Child>(binary, dir, name, args);
  }
};

TEST(HostE2e, ServesTwoControllersAtOnceAndOutlivesAnAbruptClose) {
  for (const bool tls : {false, true}) {
    Host host(tls);
    ASSERT_FALSE(host.address.empty()) << host.child->out();
    // The long one is cut off abruptly once it streams; the other one runs to its end meanwhile.
    auto doomed = host.controller("doomed", kSecret, 100'000);
    auto steady = host.controller("steady", kSecret, 45);
    ASSERT_TRUE(doomed->wait_for_output("Received 30 frames")) << doomed->out() << doomed->err();
    doomed->kill_now();
    EXPECT_EQ(steady->wait(), 0) << steady->out() << steady->err();
    EXPECT_NE(steady->out().find("Reached requested max frames (45)"), std::string::npos) << steady->out();
    // Still accepting after all that.
    auto after = host.controller("after", kSecret, 5);
    EXPECT_EQ(after->wait(), 0) << after->err();
    EXPECT_TRUE(host.child->wait_for_output("Host session with 127.0.0.1 concluded"));
  }
}

TEST(HostE2e, AThirdWrongPasswordLocksTheAddressOut) {
  Host host(false);
  ASSERT_FALSE(host.address.empty());
  for (int i = 0; i < 3; ++i) {
    auto wrong = host.controller("wrong" + std::to_string(i), "not-it", 5);
    EXPECT_EQ(wrong->wait(), 1);
    EXPECT_NE(wrong->err().find("Invalid password"), std::string::npos) << wrong->err();
  }
  auto locked = host.controller("locked", kSecret, 5);
  EXPECT_EQ(locked->wait(), 1);
  EXPECT_NE(locked->err().find("Account temporarily locked due to too many failed attempts"), std::string::npos)
      << locked->err();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The per-address cap of controllers with the right password at once, three times over: none is
// told it is locked out, since no attempt failed; those beyond the three checks at a time wait.
TEST(HostE2e, FourRightfulControllersAtOnceFromOneAddressAllGetIn) {
  Host host(false);
  ASSERT_TRUE(host.ready());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Child>> controllers;
    for (int i = 0; i < 4; ++i) {
      controllers.push_back(host.controller("at-once-" + std::to_string(round) + "-" + std::to_string(i), kSecret, 3));
    }
    for (auto& c : controllers) {
      EXPECT_EQ(c->wait(), 0) << c->err();
      EXPECT_NE(c->out().find("Reached requested max frames (3)"), std::string::npos) << c->out() << c->err();
    }
  }
  EXPECT_EQ(count_of(host.child->out(), "Client 127.0.0.1 authenticated successfully"), 12u);
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// While 127.0.0.3 holds idle connections, 127.0.0.4 guesses wrong passwords eight at a time and
// 127.0.0.5 sends malformed frames, the controller at 127.0.0.2 signs in and is streamed to.
TEST(HostE2e, HostilePeersCannotLockTheRightfulControllerOut) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Host host(tls);
    ASSERT_TRUE(host.ready());
    loomview::testing::FloodPlan plan;
    plan.port = host.port;
    plan.password = kSecret;
    if (tls) plan.cert = file_bytes(host.cert);
    const auto r = loomview::testing::run_auth_flood(plan);

    EXPECT_TRUE(r.odd.empty()) << r.odd.size() << " odd outcomes, the first: " << r.odd.front();
    EXPECT_EQ(r.guesses, plan.guesses);
    EXPECT_EQ(r.invalid + r.locked + r.refused, r.guesses);
    EXPECT_GE(r.invalid, 1);                // the flood does reach the hash...
    EXPECT_LE(r.invalid, r.allowed()) << "in " << r.seconds << " s";  // ...three times per 30 s
    EXPECT_GT(r.locked, 0);
    EXPECT_TRUE(r.legit_admitted);
    EXPECT_EQ(r.legit_frames, plan.legit_frames);
    EXPECT_EQ(r.bad_frames_closed, 4);
    EXPECT_TRUE(r.alive_after);
    EXPECT_TRUE(host.child->running());

    // Refusals are logged once per address, not once per connection.
    const std::string log = host.child->out();
    EXPECT_LE(count_of(log, "Refusing connection from 127.0.0.3:"), 1u);
    EXPECT_LE(count_of(log, "Refusing connection from 127.0.0.4:"), 1u);
    EXPECT_EQ(count_of(log, "Client 127.0.0.2 authenticated successfully"), 2u);
    std::printf("auth flood (%s): guesses=%d invalid=%d locked=%d refused=%d seconds=%.2f\n", tls ? "tls" : "plain",
                r.guesses, r.invalid, r.locked, r.refused, r.seconds);
  }
}

}  // namespace
