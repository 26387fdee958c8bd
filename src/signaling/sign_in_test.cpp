/*
 * Exercises the sign-in calls inside the test process, against the fixture's server. Each test
 * looks at three places: the client in memory, the request the server recorded, and a client
 * opened anew, which shows what was really saved. Prepared replies stand in for the server's own
 * where a malformed or unusual answer is needed. Later steps often build on the sign-in left by
 * earlier ones, so the order within a test matters.
 */
#include "signaling/sign_in.h"

#include "signaling/client_test_fixture.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::signaling {
namespace {

using testing::error_message_of;

// Looks at the newest recorded request, so it must follow a call that sent one; the list may not
// be empty.
std::string last_body(ClientFixture& f) { return f.server().requests().back().body; }
std::string last_target(ClientFixture& f) { return f.server().requests().back().target; }

TEST(SignIn, OneTimeCodeSignsInAndSaves) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  // The e-mail is wrapped in a no-break space and an em space, so trimming has to know Unicode
  // white space and not just ASCII blanks.
  request_otp(c, "  Ann Smith \t", " \u00A0Ann.SMITH@Example.TEST\u2003 ");
  EXPECT_EQ(last_body(f), R"({"email":"ann.smith@example.test","name":"Ann Smith"})");
  EXPECT_EQ(c.last_account_email, "ann.smith@example.test");
  EXPECT_EQ(f.open().last_account_name, "Ann Smith");

  const std::string code = ClientFixture::newest_code(c, "ann.smith@example.test");
  EXPECT_EQ(error_message_of([&] { verify_otp(c, "ann.smith@example.test", "000000x"); }), "Invalid code");
  // A refused code must leave the client signed out, and the right code still works afterwards.
  EXPECT_FALSE(c.user);
  const AccountUser user = verify_otp(c, "ann.smith@example.test", code);
  EXPECT_EQ(last_body(f), R"({"email":"ann.smith@example.test","otp":")" + code + R"("})");
  EXPECT_EQ(user.email, "ann.smith@example.test");
  EXPECT_EQ(user.provider, "email");
  EXPECT_EQ(user.id.substr(0, 1), "u");
  EXPECT_EQ(c.auth_session.size(), 64u);

  // Opening again reads the stored files, so equality here proves that the sign-in was saved and
  // not merely set in memory.
  const SignalingClient reopened = f.open();
  EXPECT_EQ(reopened.auth_session, c.auth_session);
  EXPECT_EQ(reopened.user, user);
  EXPECT_EQ(reopened.last_account_name, "Ann Smith");
  EXPECT_EQ(error_message_of([&] { verify_otp(c, "ann.smith@example.test", code); }), "Invalid code") << "one use";

  // Only the newest code is valid.
  request_otp(c, "Ann", "ann.smith@example.test");
  const std::string first = ClientFixture::newest_code(c, "ann.smith@example.test");
  request_otp(c, "Ann", "ann.smith@example.test");
  const std::string second = ClientFixture::newest_code(c, "ann.smith@example.test");
  // Two codes may happen to be equal, and then the first would rightly be accepted, so the refusal
  // is checked only when they differ.
  if (first != second) EXPECT_EQ(error_message_of([&] { verify_otp(c, "ann.smith@example.test", first); }), "Invalid code");
  EXPECT_EQ(verify_otp(c, "ann.smith@example.test", second).id, user.id) << "same account by e-mail";
}

TEST(SignIn, ARequestWhoseSaveFailsSendsNothing) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  // Clears what opening the client may have sent, so that an empty list at the end speaks for
  // request_otp alone.
  f.server().clear_requests();
  // The folder does not exist, so the save fails. As it comes before the request, nothing may
  // reach the server.
  c.config_path = f.data() / "missing-folder" / "signaling.json";
  EXPECT_NE(error_message_of([&] { request_otp(c, "Ann", "ann@example.test"); }), "");
  EXPECT_TRUE(f.server().requests().empty());
}

TEST(SignIn, InvalidRepliesStoreNothing) {
  struct Case {
    const char* label;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"no user", R"({"sessionToken":"s"})", "missing field `user`"},
      {"user without provider", R"({"sessionToken":"s","user":{"id":"u1","name":"A","email":"a@x"}})",
       "missing field `provider`"},
      {"key twice", R"({"sessionToken":"s","sessionToken":"t","user":null})", "duplicate field `sessionToken`"},
  };
  for (const Case& k : cases) {
    // A new fixture for each case keeps one case's stored state from hiding what the next one
    // saves.
    ClientFixture f;
    SignalingClient c = f.open_on_double();
    f.reply_once("/api/auth/otp/verify", 200, k.reply);
    const std::string message = error_message_of([&] { verify_otp(c, "a@x", "1"); });
    // The expected text is searched for within the message, so more text may surround it.
    EXPECT_NE(message.find(k.error), std::string::npos) << k.label << ": " << message;
    EXPECT_FALSE(c.user) << k.label;
    EXPECT_FALSE(f.open().user) << k.label;
  }
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  f.reply_once("/api/auth/otp/verify", 200,
             R"({"extra":[1],"sessionToken":"s","user":{"id":"u9","name":"A","email":"a@x","provider":"p","more":1}})");
  // Spaces and capitals must survive on the way out: verify_otp does not tidy its arguments the
  // way request_otp does.
  EXPECT_EQ(verify_otp(c, " A@X ", " 12 ").id, "u9") << "extra keys are skipped";
  EXPECT_EQ(f.server().requests().back().body, R"({"email":" A@X ","otp":" 12 "})") << "sent as given";
}

TEST(SignIn, SocialFlowCompletesThroughItsPage) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  // Unescaped, this provider would add a second parameter to the query. Further down the account
  // carries the same text again, so the server decoded it to a single value.
  const SocialStart start = start_social_login(c, "google&admin=1");
  EXPECT_EQ(last_target(f), "/api/auth/social/start?provider=google%26admin%3D1");
  EXPECT_EQ(start.url, f.server().origin() + "/__double/social/page?flow=" + start.flow_id);
  // The page has not been visited yet, so the flow is pending and the client stays signed out.
  EXPECT_EQ(poll_social_login(c, start.flow_id), std::nullopt);
  EXPECT_FALSE(c.user);

  // Fetching the page stands for the user finishing in the browser; only then does the same flow
  // id yield an account.
  ClientFixture::control(c, "GET", "/__double/social/page?flow=" + start.flow_id);
  const std::optional<AccountUser> user = poll_social_login(c, start.flow_id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "social@double.test");
  EXPECT_EQ(user->provider, "google&admin=1");
  EXPECT_EQ(f.open().user, user);
  EXPECT_EQ(c.last_account_email, "social@double.test");
}

TEST(SignIn, SocialStatusRepliesByTheirRules) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  const std::string account = R"({"id":"u7","name":"B","email":"b@x","provider":"github"})";
  // Even a complete account and a token are ignored as long as `complete` is false.
  f.reply_once("/api/auth/social/status", 200, R"({"complete":false,"sessionToken":"s","user":)" + account + "}");
  EXPECT_EQ(poll_social_login(c, "f"), std::nullopt);
  EXPECT_FALSE(c.user) << "pending whatever else the reply holds";
  // Null and absent users are tested separately, since both must end in the same error.
  f.reply_once("/api/auth/social/status", 200, R"({"complete":true,"user":null})");
  EXPECT_EQ(error_message_of([&] { poll_social_login(c, "f"); }), kSocialOmittedUser);
  f.reply_once("/api/auth/social/status", 200, R"({"complete":true})");
  EXPECT_EQ(error_message_of([&] { poll_social_login(c, "f"); }), kSocialOmittedUser);
  EXPECT_FALSE(c.user);

  // A completed reply without a token still signs in, leaving the session empty. The flow id also
  // shows the form encoding: the space becomes `+` and the plus sign `%2B`.
  f.reply_once("/api/auth/social/status", 200, R"({"complete":true,"user":)" + account + "}");
  ASSERT_TRUE(poll_social_login(c, "a b+c"));
  EXPECT_EQ(last_target(f), "/api/auth/social/status?flow=a+b%2Bc");
  EXPECT_EQ(c.auth_session, "");
  EXPECT_TRUE(c.user);
  f.server().clear_requests();
  ClientFixture::control(c, "GET", "/api/client/update");
  // Copied into a local so that the header lines stay alive while the loop runs over them.
  const auto recorded = f.server().requests();
  for (const auto& line : recorded.back().header_lines) {
    EXPECT_EQ(line.rfind("authorization", 0), std::string::npos) << "no bearer with an empty session";
  }
}

TEST(SignIn, SignOutAndRevocation) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  const AccountUser user = ClientFixture::sign_in(c);
  const std::string session = c.auth_session;

  // The refused logout throws before anything is forgotten, so session and user remain and the
  // second attempt can send the same session.
  f.reply_once("/api/auth/logout", 500, "Busy");
  EXPECT_EQ(error_message_of([&] { sign_out(c); }), "Busy");
  EXPECT_EQ(c.auth_session, session);
  EXPECT_TRUE(c.user);

  sign_out(c);
  EXPECT_EQ(last_body(f), R"({"session":")" + session + R"("})");
  EXPECT_FALSE(c.user);
  // Signing out removes the user but keeps the last account name.
  EXPECT_EQ(c.last_account_name, user.name);
  EXPECT_FALSE(f.open().user);

  // The dropped session is refused; signed out, a 401 is just the server's text.
  SignalingClient stale = c;
  // The copy was made after signing out, so it has the old session but no user. Compare `other`
  // below, which still counts as signed in and gets the expiry message instead.
  stale.auth_session = session;
  EXPECT_EQ(error_message_of([&] { ClientFixture::control(stale, "GET", "/api/client/update"); }),
            "Unknown or revoked session");

  f.server().clear_requests();
  sign_out(c);
  EXPECT_TRUE(f.server().requests().empty()) << "no session: nothing is sent";

  revoke_sessions(c);
  EXPECT_EQ(last_body(f), R"({"all":true})") << "sent even without a session";

  ClientFixture::sign_in(c);
  // The copy signs in again on its own, so the account is signed in from two clients. Revoking
  // through `c` must also end the sign-in of `other`, which learns of it from its next request.
  SignalingClient other = c;
  ClientFixture::sign_in(other);
  revoke_sessions(c);
  EXPECT_FALSE(c.user);
  EXPECT_EQ(error_message_of([&] { ClientFixture::control(other, "GET", "/api/client/update"); }),
            "Login expired. Sign in again.")
      << "every session of the account is gone";
}

}  // namespace
}  // namespace loomview::signaling
