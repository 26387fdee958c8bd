// The stored sign-in shared by real processes on one data directory, and the sign-in flows against
// the standalone double over HTTPS.
#include "signaling/client.h"
#include "signaling/exchange.h"
#include "signaling/sign_in.h"

#include "common/web_url.h"
#include "tests/support/child_process.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <thread>

namespace loomview::signaling {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using testing::ScopedEnv;
using testing::TempDir;
using Json = nlohmann::json;

// The child's arguments are its binary, the data directory and then the command with its own
// arguments.
std::vector<std::string> child_args(const fs::path& data, std::vector<std::string> call) {
  std::vector<std::string> all{SIGNALING_CHILD_BINARY, data.string()};
  all.insert(all.end(), call.begin(), call.end());
  return all;
}

// Each call is a new process that runs to its end, so whatever one call knows of an earlier one
// must have come from the stored files or the server.
ChildResult run_child(const fs::path& data, std::vector<std::string> call) {
  return ChildProcess(child_args(data, std::move(call))).wait();
}

// An exchange made by the test itself, with a throwaway token (controls of the double, pages).
std::string fetch(const std::string& origin, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  // This client is filled in by hand instead of being opened from a data directory, so requests to
  // the double do not use the sign-in under test.
  SignalingClient c;
  c.address = origin;
  c.token = generate_device_token();
  init_http_client();
  return signaling_request(c, method, path, body, std::chrono::seconds(10));
}

std::string newest_code(const std::string& origin, const std::string& email) {
  return Json::parse(fetch(origin, "GET", "/__double/otp?email=" + form_value(email)))["otp"];
}

// A failing child is reported with its error output and gives a null value, so that output which
// may not be JSON is not parsed.
Json json_of(const ChildResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? Json::parse(r.out) : Json();
}

// Gives each test its own home, data directory and server. The children learn of the server and of
// the key's place through environment variables, which they inherit when started.
class SignInProcesses : public ::testing::Test {
 protected:
  SignInProcesses()
      : xdg_("XDG_DATA_HOME", (home_.path() / "xdg").string()),
        url_("LOOMVIEW_SIGNALING_URL", server_.origin()) {}

  const fs::path& data() const { return data_.path(); }
  // The key lies under the XDG directory and not in the data directory, so a test can remove it
  // and leave the stored sign-in file in place.
  fs::path key_file() const { return home_.path() / "xdg" / "loomview" / "credentials.key"; }
  std::string origin() const { return server_.origin(); }

  // The order of these members matters: they are constructed as declared, and the two environment
  // settings at the end need the home path and the server's origin to exist already.
  TempDir home_;
  TempDir data_;
  testing::SignalingDouble server_;
  ScopedEnv xdg_;
  ScopedEnv url_;
};

TEST_F(SignInProcesses, EightRegistrationsAtOnceGetOneRemoteId) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  // All eight are started before any is waited for, so that their first openings and registrations
  // can overlap.
  for (int i = 0; i < 8; ++i) children.push_back(std::make_unique<ChildProcess>(child_args(data(), {"register", "0"})));
  std::set<std::string> ids;
  // The set merges equal ids, so a size of one means that the processes agreed on one identity.
  // The opening below then shows that this id is also the stored one.
  for (auto& child : children) ids.insert(json_of(child->wait())["id"]);
  ASSERT_EQ(ids.size(), 1u);
  const SignalingClient c = open_signaling_client(data());
  ASSERT_TRUE(c.id);
  EXPECT_EQ(c.id->text(), *ids.begin());
}

TEST_F(SignInProcesses, OpeningsInAnotherProcessKeepASignInMadeMeanwhile) {
  ChildProcess opener(child_args(data(), {"open-loop", "150"}));
  // Waiting for this line makes sure the other process is running before the sign-in begins.
  ASSERT_EQ(opener.read_line(), "started");
  SignalingClient c = open_signaling_client(data());
  request_otp(c, "Ann", "ann@example.test");
  verify_otp(c, "ann@example.test", newest_code(origin(), "ann@example.test"));
  // The opener must have finished before the final check, or one of its later openings could still
  // change the files after they were read.
  const ChildResult done = opener.wait();
  EXPECT_EQ(done.status, 0) << done.err;
  const SignalingClient reopened = open_signaling_client(data());
  EXPECT_TRUE(reopened.user);
  EXPECT_EQ(reopened.auth_session, c.auth_session);
}

TEST_F(SignInProcesses, AKilledSaverLeavesAReadableFile) {
  for (int round = 0; round < 6; ++round) {
    {
      ChildProcess saver(child_args(data(), {"save-loop"}));
      ASSERT_EQ(saver.read_line(), "saving");
      // The pause grows from 0 to 35 ms in steps of 7, so the kills fall at different moments of
      // the saving loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 7));
      saver.kill_now();
      // Waiting after the kill ensures that the process is gone before its file is opened.
      saver.wait();
    }
    const SignalingClient c = open_signaling_client(data());
    // A match at position 0 is a prefix test. The name must come from one of the saver's writes,
    // so a file that opens but has lost its content fails too.
    EXPECT_EQ(c.last_account_name.rfind("Saver ", 0), 0u) << c.last_account_name;
  }
}

TEST_F(SignInProcesses, WithoutTheKeyFileTheSignInIsGone) {
  ASSERT_EQ(run_child(data(), {"request-otp", "Ann", "ann@example.test"}).status, 0);
  EXPECT_TRUE(json_of(run_child(data(), {"verify-otp", "ann@example.test", newest_code(origin(), "ann@example.test")}))["signedIn"]);
  const SignalingClient before = open_signaling_client(data());
  ASSERT_TRUE(before.user);

  // Only the key goes; the data directory is untouched. What needed the key is then lost, session
  // and device token alike, while the last e-mail can still be read.
  fs::remove(key_file());
  const Json state = json_of(run_child(data(), {"open"}));
  EXPECT_FALSE(state["signedIn"]);
  EXPECT_FALSE(state["sessionStored"]);
  EXPECT_EQ(state["lastEmail"], "ann@example.test") << "the last account is no secret";
  const SignalingClient after = open_signaling_client(data());
  // A different token shows that a new one took the place of the one that could no longer be read.
  EXPECT_NE(after.token, before.token);
  EXPECT_FALSE(after.user);
}

TEST(SignInOverHttps, CodeAndSocialSignInSignOutAndRevocation) {
  TempDir dir;
  const auto ca = testing::make_test_ca(dir.path() / "ca");
  // Makes the test's own authority the trusted root for this process and for the children started
  // later, so the server's certificate verifies.
  ScopedEnv roots("SSL_CERT_FILE", ca.ca.string());
  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  // Port 0 lets the system pick a free port, and the fixed code spares the test from asking the
  // double for each new one.
  ChildProcess server({SIGNALING_DOUBLE_BINARY, "--port", "0", "--tls", ca.server_cert.string(),
                       ca.server_key.string(), "--otp", "424242"});
  // The first line is printed once the server listens, so reading it both waits for readiness and
  // yields the origin with the chosen port. The client's address can be set only after that.
  const std::string line = server.read_line().value_or("");
  const std::string prefix = "signaling_double listening on ";
  ASSERT_EQ(line.rfind(prefix + "https://", 0), 0u) << line;
  const std::string origin = line.substr(prefix.size());
  ScopedEnv url("LOOMVIEW_SIGNALING_URL", origin);
  const fs::path data = dir.path() / "data";
  std::vector<ChildResult> results;
  auto call = [&](std::vector<std::string> args) {
    results.push_back(run_child(data, std::move(args)));
    // The return type is deduced as a plain value, so callers get a copy that stays valid when the
    // vector grows.
    return results.back();
  };

  // The name has outer spaces and the e-mail capitals; the code is then verified against the
  // lower-case address, which works only if the request was normalized.
  EXPECT_EQ(call({"request-otp", " Ann ", "Ann@Example.TEST"}).status, 0);
  EXPECT_EQ(call({"verify-otp", "ann@example.test", "111111"}).err, "Invalid code\n");
  Json state = json_of(call({"verify-otp", "ann@example.test", "424242"}));
  EXPECT_TRUE(state["signedIn"]);
  EXPECT_EQ(state["user"]["email"], "ann@example.test");
  EXPECT_EQ(state["user"]["provider"], "email");
  EXPECT_EQ(state["address"], origin);
  EXPECT_TRUE(json_of(call({"open"}))["signedIn"]);
  // Taken while signed in, because the search for leaked secrets at the end needs the actual token
  // and session.
  const SignalingClient signed_in = open_signaling_client(data);

  EXPECT_FALSE(json_of(call({"sign-out"}))["signedIn"]);
  EXPECT_FALSE(json_of(call({"open"}))["signedIn"]);

  const Json start = json_of(call({"start-social", "github"}));
  const std::string page = start["url"];
  ASSERT_EQ(page.rfind(origin + "/__double/social/page?flow=", 0), 0u) << page;
  EXPECT_FALSE(json_of(call({"poll-social", start["flowId"]}))["complete"]);
  // Plays the part of the browser. The origin is cut off because fetch puts it in front of the
  // path again.
  fetch(origin, "GET", page.substr(origin.size()));
  state = json_of(call({"poll-social", start["flowId"]}));
  EXPECT_TRUE(state["complete"]);
  EXPECT_EQ(state["user"]["email"], "social@double.test");
  EXPECT_EQ(state["user"]["provider"], "github");
  EXPECT_TRUE(json_of(call({"open"}))["signedIn"]);
  EXPECT_FALSE(json_of(call({"revoke"}))["signedIn"]);

  // Revoked on the server's side: the next registration finds the sign-in expired.
  EXPECT_EQ(call({"request-otp", "Ann", "ann@example.test"}).status, 0);
  EXPECT_TRUE(json_of(call({"verify-otp", "ann@example.test", "424242"}))["signedIn"]);
  // The server drops the session while the local files still hold it. The next registration meets
  // the refusal, reports it with status 3 and clears the stored sign-in, as the opening after it
  // confirms.
  fetch(origin, "POST", "/__double/revoke", R"({"email":"ann@example.test"})");
  const ChildResult expired = call({"register", "0"});
  EXPECT_EQ(expired.status, 3);
  EXPECT_EQ(expired.err, "Login expired. Sign in again.\n");
  EXPECT_FALSE(json_of(call({"open"}))["signedIn"]);

  fetch(origin, "POST", "/__double/update", R"({"notice":{"latest":"9.9.9"},"refuse":true})");
  const ChildResult refused = call({"check-update"});
  // A refused version has its own status, 4, so it can be told from an expired sign-in.
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err.rfind("Update required. Install Zelvan Loomview 9.9.9 from ", 0), 0u) << refused.err;

  // Goes over the output of every call made above. The session is looked for in both streams, the
  // device token in standard output. An empty string would be found at position 0, so these checks
  // also fail if nothing had been stored.
  for (const auto& r : results) {
    EXPECT_EQ(r.out.find(signed_in.token), std::string::npos);
    EXPECT_EQ(r.out.find(signed_in.auth_session), std::string::npos);
    EXPECT_EQ(r.err.find(signed_in.auth_session), std::string::npos);
  }
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

}  // namespace
}  // namespace loomview::signaling
