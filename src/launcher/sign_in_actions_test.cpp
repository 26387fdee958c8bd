/*
 * Tests the sign-in actions through the status loop's handling against a local server, with a
 * recording shell in place of the desktop's. A test loads the launcher, runs an action and
 * compares the returned state, the requests the server got and the log. Errors show up twice: as a
 * readable status on the page and as the raw message in the log, so tests of a refusal often check
 * both. Some tests also put entries straight into the launcher context to imitate running sessions
 * without a worker.
 */
#include "launcher/launcher_actions_fixture.h"

namespace loomview::launcher {
namespace {

using namespace std::chrono_literals;

// The request action carries the email address in its id field.
Action otp_request(std::string name, std::string email) {
  Action a = internal_action("request_otp");
  a.name = std::move(name);
  a.id = std::move(email);
  return a;
}

// The limits are tried from both sides: a name of 100 bytes passes and one of 101 fails.
// "@example.test" is 13 bytes, so 241 letters before it give 254, which passes, and 242 give 255,
// which fails.
TEST(Registration, TheFormsRules) {
  struct Case {
    std::string name;
    std::string email;
    bool valid;
  } cases[] = {
      {"  Ann  ", "  ANN@Example.Test  ", true},
      {std::string(100, 'n'), "a@b.c", true},
      {std::string(101, 'n'), "a@b.c", false},
      {"", "a@b.c", false},
      {"   ", "a@b.c", false},
      {"Ann", "ann@example", false},      // no dot after the "@"
      {"Ann", "ann@.example.test", false},
      {"Ann", "@example.test", false},
      {"Ann", "ann@example.test.", false},
      {"Ann", "ann smith@example.test", false},
      {"Ann", "ann@ex@ample.test", false},
      {"Ann", "ann@", false},
      {"Ann", "annexample.test", false},
      {"Ann", std::string(242, 'a') + "@example.test", false},  // 255 bytes
      {"Ann", std::string(241, 'a') + "@example.test", true},
  };
  for (const auto& k : cases) EXPECT_EQ(is_valid_registration(k.name, k.email), k.valid) << k.name << " / " << k.email;
}

class SignInActions : public LauncherActions {};

TEST_F(SignInActions, RequestOtpKeepsTrimmedTextsAndHandsTheClientWhatWasTyped) {
  load("");
  // Forgets what loading sent, so the check below sees only requests made by the action.
  f.server().clear_requests();
  // The address has no dot after the "@", so the action throws before it writes any state: nothing
  // is remembered and nothing is sent.
  LauncherState s = run(otp_request("Ann", "ann@example"));
  EXPECT_EQ(s.status, "Enter a valid email address and a name for registration.");
  EXPECT_FALSE(s.otp_sent);
  EXPECT_EQ(s.last_account_name, "");
  EXPECT_FALSE(sent("/api/auth/otp/request"));

  s = run(otp_request("  Ann  ", "  ANN@Example.Test "));
  EXPECT_EQ(s.status, "Verification code sent. Check your email.");
  EXPECT_TRUE(s.otp_sent);
  EXPECT_EQ(s.last_account_name, "Ann");
  EXPECT_EQ(s.last_account_email, "ann@example.test");
  EXPECT_TRUE(sent("/api/auth/otp/request"));

  // A failure at the server keeps the code entry offered.
  f.reply_once("/api/auth/otp/request", 429, R"({"error":"Too many requests"})");
  // The name and address are stored before the request is made, so Bob replaces Ann although the
  // server refuses.
  s = run(otp_request("Bob", "bob@example.test"));
  EXPECT_EQ(s.status, "Please wait one minute before trying again.");
  EXPECT_TRUE(s.otp_sent);
  EXPECT_EQ(s.last_account_email, "bob@example.test");
  // The log keeps the raw error with its causes.
  EXPECT_NE(log_text().find(" request_otp: "), std::string::npos);
}

TEST_F(SignInActions, CodeSignInThenRegistrationOnTheNextPass) {
  load("");
  run(otp_request("Ann", "ann@example.test"));
  Action wrong = internal_action("verify_otp");
  wrong.id = "ann@example.test";
  wrong.comment = "000000x";
  LauncherState s = run(wrong);
  EXPECT_EQ(s.status, "The verification code is invalid or expired.");
  EXPECT_FALSE(s.authenticated);
  EXPECT_TRUE(s.otp_sent);

  // Keeps the address and changes only the code. The failed try must not have ended the wait for
  // it.
  Action right = wrong;
  right.comment = signaling::ClientFixture::newest_code(*c->client, "ann@example.test");
  s = run(right);
  EXPECT_EQ(s.status, "Signed in");
  EXPECT_TRUE(s.authenticated);
  EXPECT_FALSE(s.otp_sent);
  EXPECT_EQ(s.account_email, "ann@example.test");
  // The pass after it registered this computer.
  EXPECT_TRUE(sent("/api/devices/register"));
  // The text shown before an id is known is longer than this, so the size tells that registration
  // wrote the id.
  EXPECT_EQ(s.identity.size(), 11u);

  run("reset_otp");
  EXPECT_FALSE(state().otp_sent);
}

TEST_F(SignInActions, SignOutRefusedWhileSessionsRunAndSendsNothing) {
  load();
  // An entry in the table is enough to count as a running session; no worker process is needed.
  c->sessions.emplace("s1", SessionEntry{{}, store::parse_device_id("111111111"), "Waiting for approval"});
  f.server().clear_requests();
  LauncherState s = run("logout");
  EXPECT_EQ(s.status, "Sign out could not be completed.");
  EXPECT_TRUE(s.authenticated);
  // Empty means that not even the device's unregistration was sent, since the refusal comes first.
  EXPECT_TRUE(api_paths().empty());
  EXPECT_NE(log_text().find("logout: Disconnect the current session before signing out"), std::string::npos);

  c->sessions.clear();
  // Unlike a session, a pending decision does not block signing out. It must be gone afterwards.
  c->pending_host_decision = PendingHostDecision{"sid", "key"};
  s = run("logout");
  EXPECT_EQ(s.status, "Signed out");
  EXPECT_FALSE(s.authenticated);
  EXPECT_EQ(s.last_account_email, "ann@example.test");
  EXPECT_EQ(s.account_name, "");
  EXPECT_TRUE(s.registered_devices.empty());
  EXPECT_FALSE(c->pending_host_decision);
  EXPECT_FALSE(c->client->signed_in());
}

TEST_F(SignInActions, SocialOpensOnlyAWebAddressFromTheServer) {
  load("");
  LauncherState s = run("social", "google");
  EXPECT_EQ(s.status, "Complete login in your browser\u2026");
  ASSERT_EQ(shell.calls().size(), 1u);
  EXPECT_TRUE(shell.calls()[0].starts_with("url " + f.server().origin() + "/")) << shell.calls()[0];

  // Another scheme, a text that a command could take for an option, and a web address with a space
  // and shell characters.
  for (const char* url : {"file:///etc/passwd", "-h", "https://127.0.0.1/$(touch x) y"}) {
    f.reply_once("/api/auth/social/start", 200, std::string(R"({"flowId":"f1","url":")") + url + "\"}");
    s = run("social", "google");
    EXPECT_EQ(s.status, "Social sign-in is unavailable or is not configured on the signaling server.") << url;
  }
  // Still the one call from the good address, so none of the three reached the shell.
  EXPECT_EQ(shell.calls().size(), 1u);
}

TEST_F(SignInActions, SocialCompleteSignsInOnlyWithAnAccount) {
  load("");
  Action bad = internal_action("social_complete");
  // Has no name or email, so reading the account fails before the sign-in state changes.
  bad.comment = R"({"id":"u1"})";
  LauncherState s = run(bad);
  EXPECT_FALSE(s.authenticated);
  EXPECT_EQ(s.status, "The requested operation could not be completed.");

  Action good = internal_action("social_complete");
  good.comment = R"({"id":"u1","name":"Sam","email":"sam@example.test","provider":"google"})";
  s = run(good);
  EXPECT_TRUE(s.authenticated);
  EXPECT_EQ(s.account_name, "Sam");
  EXPECT_EQ(s.status, "Signed in");
  ASSERT_TRUE(c->client);  // reopened from the data directory
}

TEST_F(SignInActions, AccountDevicesAndApiChange) {
  load();
  LauncherState s = run("registered_devices");
  EXPECT_EQ(s.status, "Registered devices refreshed");
  EXPECT_EQ(s.registered_devices.size(), 1u);

  // Gives the context a worker input whose closing the test can see. A refused action must leave
  // it open, because closing it would stop the worker.
  WorkerInputPipe host;
  c->host_worker = host.take();
  Action api = internal_action("configure_api");
  // Would be refused as an address too, but the log must show the running host as the reason,
  // which proves that this check comes first.
  api.notes = "not an address";
  s = run(api);
  EXPECT_NE(log_text().find("configure_api: Stop hosting and disconnect before changing the API"), std::string::npos);
  EXPECT_FALSE(host.closed());
  c->host_worker.reset();

  api.notes = "http://127.0.0.1:1";
  s = run(api);
  // Only a successful registration writes an id here, so the waiting text remains while nothing
  // answers at this address.
  EXPECT_EQ(s.identity, "Awaiting API registration");
  EXPECT_EQ(c->client->address, "http://127.0.0.1:1");
}

}  // namespace
}  // namespace loomview::launcher
