/*
 * Runs the polling watchers against a signaling double, with a sleep that only counts, so 120 or
 * 125 polls take no real waiting time. Each watcher is called directly on the test's thread and
 * has finished when the test looks at the queue. A call queues at most one action, and the queue
 * is emptied before the next report is expected, so a result cannot be mistaken for an earlier
 * one.
 */
#include "launcher/watchers.h"

#include "signaling/client_test_fixture.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/sign_in.h"

#include <gtest/gtest.h>

namespace loomview::launcher {
namespace {

using signaling::ClientFixture;
using signaling::SignalingClient;

// A controller A and a host B, both signed in and registered on one double.
struct Pair {
  Pair() {
    a = f.open_on_double();
    ClientFixture::sign_in(a, "ann@example.test");
    signaling::register_device(a, 0, f.machine());
    // b uses the same machine value as a but has its own data directory and account. Its address
    // is set before it signs in, so that both clients talk to the same double.
    b = signaling::open_signaling_client(data_b.path(), f.machine());
    signaling::set_signaling_address(b, f.server().origin());
    ClientFixture::sign_in(b, "bob@example.test");
    signaling::register_device(b, 0, f.machine());
  }
  // The fixture and b's directory are declared before the clients, so they are destroyed after
  // them.
  ClientFixture f;
  testing::TempDir data_b;
  SignalingClient a;
  SignalingClient b;
};

struct CountingSleep {
  int calls = 0;
  // The returned function points back to this object, which must outlive the watcher call that
  // uses it.
  WatcherSleep fn() {
    return [this](std::chrono::milliseconds) { ++calls; };
  }
};

// Takes what is queued without waiting, which suffices because the watchers have already returned.
std::vector<Action> drain(ActionReceiver& r) {
  std::vector<Action> out;
  while (auto a = r.try_receive()) out.push_back(std::move(*a));
  return out;
}

TEST(ConnectionWatchers, UnansweredRejectedAndFailedRequests) {
  Pair p;
  auto [sender, receiver] = make_action_queue();
  CountingSleep sleep;

  // Never answered: 125 polls, then failed.
  const auto waiting = signaling::request_connection(p.a, p.b.id->text());
  await_connection_acceptance(sender, p.a, waiting.session_id, p.b.id->text(), sleep.fn());
  EXPECT_EQ(sleep.calls, 125);
  auto got = drain(receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "failed");
  EXPECT_EQ(got[0].session_id, waiting.session_id);
  EXPECT_EQ(got[0].comment, "The connection could not be established. Please try again.");

  // Rejected: the first status that no longer waits is queued whole.
  const auto rejected = signaling::request_connection(p.a, p.b.id->text());
  // The decision is sent before the watcher starts, so its first poll already sees the refusal.
  // One sleep is still counted, because the watcher sleeps before it asks.
  signaling::send_connection_decision(p.b, rejected.session_id, false, 0, "");
  sleep.calls = 0;
  await_connection_acceptance(sender, p.a, rejected.session_id, p.b.id->text(), sleep.fn());
  EXPECT_EQ(sleep.calls, 1);
  got = drain(receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "connection_status");
  EXPECT_EQ(got[0].id, p.b.id->text());
  EXPECT_EQ(signaling::deserialize_connection_status(got[0].comment).state, "REJECTED");

  // A request that failed before it was established gives no connected.
  sleep.calls = 0;
  // REJECTED is not a state that ends this watcher early, so it runs through its polls and leaves
  // the queue empty.
  await_session_established(sender, p.a, rejected.session_id, sleep.fn());
  const auto offline = signaling::request_connection(p.a, "999999999");
  await_session_established(sender, p.a, offline.session_id, sleep.fn());
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(ConnectionWatchers, CancelPostsTheFailedEvent) {
  Pair p;
  const auto req = signaling::request_connection(p.a, p.b.id->text());
  cancel_connection_request(p.a, req.session_id);
  // The call returns nothing and hides its failures, so the test asks the double which event
  // arrived.
  const std::string sessions = ClientFixture::control(p.a, "GET", "/__double/sessions");
  EXPECT_NE(sessions.find("Controller cancelled the request"), std::string::npos) << sessions;
  // A session that does not exist: the failure is ignored.
  cancel_connection_request(p.a, std::string(32, '0'));
}

TEST(SocialLoginWatcher, TimesOutAfter120PollsOrCompletes) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  auto [sender, receiver] = make_action_queue();
  CountingSleep sleep;
  // Nobody opens this flow's page, so no poll finds an account.
  const auto never = signaling::start_social_login(c, "google");
  wait_for_social_login(sender, c, never.flow_id, sleep.fn());
  EXPECT_EQ(sleep.calls, 120);
  auto got = drain(receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "failed");
  EXPECT_EQ(got[0].comment, "Social login timed out");

  const auto done = signaling::start_social_login(c, "google");
  // Fetching the page on the double plays the user's part and completes the login before the
  // watcher polls.
  ClientFixture::control(c, "GET", "/__double/social/page?flow=" + done.flow_id);
  wait_for_social_login(sender, c, done.flow_id, sleep.fn());
  got = drain(receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].action, "social_complete");
  // Looks only for the email inside the JSON, so other account fields can change without breaking
  // the test.
  EXPECT_NE(got[0].comment.find("\"email\":\"social@double.test\""), std::string::npos) << got[0].comment;
}

}  // namespace
}  // namespace loomview::launcher
