// Two computers as real processes, each with its own data directory, paired by the standalone
// double over HTTPS: A controls, B hosts, C is a bystander.
#include "signaling/exchange.h"

#include "tests/support/child_process.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

namespace loomview::signaling {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using testing::ScopedEnv;
using testing::TempDir;
using Json = nlohmann::json;

// Sixty-four hexadecimal digits in mixed case, so a change of case on the way would show in the
// status comparison.
const std::string kProof = std::string(32, 'a') + std::string(32, 'B');
const std::string kKey(64, '7');

// Each action runs in a fresh child process, so a computer's identity lasts between calls only
// through its data directory and the server. The children inherit the environment set here.
class ConnectionProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::make_test_ca(dir_.path() / "ca");
    // The variables must be set before the first child starts. This one makes the test CA trusted
    // by the children and by control(), which connects from this process.
    roots_.emplace("SSL_CERT_FILE", ca_.ca.string());
    xdg_.emplace("XDG_DATA_HOME", (dir_.path() / "xdg").string());
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real address
    // is then read from the server's first output line.
    server_.emplace(std::vector<std::string>{SIGNALING_DOUBLE_BINARY, "--port", "0", "--tls", ca_.server_cert.string(),
                                             ca_.server_key.string(), "--otp", "424242"});
    const std::string line = server_->read_line().value_or("");
    const std::string prefix = "signaling_double listening on ";
    // A fatal failure here ends SetUp before the prefix is cut from an unexpected line, and the
    // test body is then skipped.
    ASSERT_EQ(line.rfind(prefix + "https://", 0), 0u) << line;
    origin_ = line.substr(prefix.size());
    url_.emplace("LOOMVIEW_SIGNALING_URL", origin_);
    a_ = join("a", "ann@example.test");
    b_ = join("b", "bob@example.test");
    c_ = join("c", "cy@example.test");
  }

  // Runs even when SetUp failed, hence the test for a started server. SIGTERM must lead to exit
  // status 0, so a server that dies from the signal or crashes fails the test.
  void TearDown() override {
    if (server_) {
      ::kill(server_->pid(), SIGTERM);
      EXPECT_EQ(server_->wait().status, 0);
    }
  }

  fs::path data(const std::string& name) const { return dir_.path() / name; }

  // Returns the raw result, for calls that are expected to fail; call() is for those that must
  // succeed.
  ChildResult run(const std::string& who, std::vector<std::string> call) {
    std::vector<std::string> argv{SIGNALING_CHILD_BINARY, data(who).string()};
    argv.insert(argv.end(), call.begin(), call.end());
    return ChildProcess(argv).wait();
  }

  Json call(const std::string& who, std::vector<std::string> args) {
    const ChildResult r = run(who, args);
    EXPECT_EQ(r.status, 0) << who << " " << args[0] << ": " << r.err;
    // Output is parsed only after a successful exit, so a failed child is reported with its error
    // text and not as a JSON exception.
    return r.status == 0 ? Json::parse(r.out) : Json();
  }

  // Signed in and registered; the Remote ID.
  std::string join(const std::string& who, const std::string& email) {
    call(who, {"request-otp", "User " + who, email});
    // The code is the one given to the server with --otp, so no mail is needed.
    call(who, {"verify-otp", email, "424242"});
    return call(who, {"register", "0"})["id"];
  }

  // Reaches the double's own control paths from the test process, using a made-up token and not
  // that of a joined computer.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") {
    SignalingClient c;
    c.address = origin_;
    c.token = std::string(64, 'e');
    init_http_client();
    return signaling_request(c, method, path, body, std::chrono::seconds(10));
  }

  // Members are destroyed in reverse order: the server goes first, then the variables are
  // restored, and the directory holding the certificates and data is removed last.
  TempDir dir_;
  testing::TestCa ca_;
  std::optional<ScopedEnv> roots_;
  std::optional<ScopedEnv> xdg_;
  std::optional<ScopedEnv> url_;
  std::optional<ChildProcess> server_;
  std::string origin_;
  std::string a_, b_, c_;
};

// Follows one session through its whole life. The order matters, since each step relies on the
// state left by the one before.
TEST_F(ConnectionProcesses, RequestAcceptEstablishCommentDisconnect) {
  const Json requested = call("a", {"request", b_});
  EXPECT_EQ(requested["state"], "CONNECTION_REQUESTED");
  const std::string sid = requested["sessionId"];
  ASSERT_EQ(sid.size(), 32u);

  const Json pending = call("b", {"pending"});
  ASSERT_EQ(pending["requests"].size(), 1u);
  EXPECT_EQ(pending["requests"][0],
            (Json{{"directTCP", true}, {"sessionId", sid}, {"sourceId", a_}, {"sourceName", "User a"},
                  {"sourceEmail", "ann@example.test"}}));
  // A request waits only with its target, so the requester's own list is empty.
  EXPECT_TRUE(call("a", {"pending"})["requests"].empty());

  // The last argument of the accepting call is the offer as JSON text. It must reach the requester
  // with both endpoints in order and the proof untouched.
  const std::string offer = R"({"endpoints":["10.0.0.5:5000","[2001:db8::5]:5000"],"proof":")" + kProof + R"("})";
  call("b", {"decide", sid, "accept", "5000", kKey, "3082c0de", offer});
  EXPECT_TRUE(call("b", {"pending"})["requests"].empty());

  const Json accepted = call("a", {"status", sid});
  EXPECT_EQ(accepted, (Json{{"destinationPlatform", "windows"},
                            {"direct", Json::parse(offer)},
                            {"relay", true},
                            {"certificate", "3082c0de"},
                            {"sessionId", sid},
                            {"state", "CONNECTION_ACCEPTED"},
                            {"endpoint", "127.0.0.1:5000"},
                            {"accessKey", kKey},
                            {"reason", ""}}));
  const Json host_view = call("b", {"status", sid});
  EXPECT_EQ(host_view["state"], "CONNECTION_ACCEPTED");
  EXPECT_EQ(host_view["accessKey"], "") << "the key goes to the requester only";
  EXPECT_EQ(host_view["certificate"], "");
  EXPECT_TRUE(host_view["direct"].is_null());

  const ChildResult bystander = run("c", {"status", sid});
  EXPECT_EQ(bystander.status, 1);
  EXPECT_EQ(bystander.err, "Not a party to this session\n");

  const Json relay = call("a", {"relay", sid, "controller"});
  EXPECT_EQ(relay, (Json{{"url", "wss://" + origin_.substr(8) + "/api/connections/tunnel"},
                         {"session_id", sid},
                         {"role", "controller"}}));

  call("a", {"event", sid, "established", ""});
  EXPECT_EQ(call("b", {"status", sid})["state"], "CONNECTION_ESTABLISHED");

  EXPECT_EQ(call("b", {"get-comment", sid}), (Json{{"available", false}, {"comment", ""}}));
  // A comment is delivered to the other side only: after A writes, A still sees nothing while B
  // reads it.
  call("a", {"comment", sid, "from A"});
  EXPECT_EQ(call("a", {"get-comment", sid}), (Json{{"available", false}, {"comment", ""}})) << "never one's own";
  EXPECT_EQ(call("b", {"get-comment", sid}), (Json{{"available", true}, {"comment", "from A"}}));
  call("b", {"comment", sid, "from B"});
  EXPECT_EQ(call("a", {"get-comment", sid}), (Json{{"available", true}, {"comment", "from B"}}));

  call("b", {"event", sid, "disconnected", "Remote session ended"});
  const Json ended = call("a", {"status", sid});
  EXPECT_EQ(ended["state"], "CONNECTION_DISCONNECTED");
  EXPECT_EQ(ended["reason"], "Remote session ended");
  // An event after the end is accepted by the call but cannot replace the final state.
  call("a", {"event", sid, "failed", "Session failed"});
  EXPECT_EQ(call("a", {"status", sid})["state"], "CONNECTION_DISCONNECTED") << "a final state stays";

  const Json sessions = Json::parse(control("GET", "/__double/sessions"));
  ASSERT_EQ(sessions.size(), 1u);
  // Three events were sent: established, disconnected and the late failed one. The last is listed
  // although it changed nothing, and the host's decision does not count as an event. B was the
  // requested side, so its entry says "target".
  EXPECT_EQ(sessions[0]["events"].size(), 3u);
  EXPECT_EQ(sessions[0]["events"][1], (Json{{"side", "target"}, {"event", "disconnected"}, {"reason", "Remote session ended"}}));
  EXPECT_EQ(control("GET", "/__double/sessions").find(kKey), std::string::npos) << "no access key in the listing";
}

// Ends requests by rejection, cancellation and expiry, then checks that none of them still waits.
TEST_F(ConnectionProcesses, RejectionCancelAndExpiry) {
  const std::string rejected = call("a", {"request", b_})["sessionId"];
  call("b", {"decide", rejected, "reject"});
  EXPECT_EQ(call("a", {"status", rejected})["state"], "REJECTED");
  const ChildResult again = run("b", {"decide", rejected, "accept", "5000", kKey, ""});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Request is no longer pending\n");
  // The inner call by A runs first and creates the request. C's refusal must leave it pending,
  // which the count at the end relies on.
  const ChildResult intruder = run("c", {"decide", call("a", {"request", b_})["sessionId"], "reject"});
  EXPECT_EQ(intruder.err, "Not a party to this session\n");

  const std::string cancelled = call("a", {"request", b_})["sessionId"];
  call("a", {"event", cancelled, "failed", "Controller cancelled the request"});
  const Json after_cancel = call("b", {"status", cancelled});
  EXPECT_EQ(after_cancel["state"], "CONNECTION_FAILED");
  EXPECT_EQ(after_cancel["reason"], "Controller cancelled the request");

  const std::string expired = call("a", {"request", b_})["sessionId"];
  // The control path expires the request at once, so the test need not wait for a real time limit.
  control("POST", "/__double/expire", R"({"sessionId":")" + expired + R"("})");
  EXPECT_EQ(call("a", {"status", expired})["state"], "TIMEOUT");
  // Only the request that C could not decide still waits.
  const Json pending = call("b", {"pending"});
  // Four requests were made; one was rejected, one cancelled and one expired, which leaves one.
  ASSERT_EQ(pending["requests"].size(), 1u);
  EXPECT_NE(pending["requests"][0]["sessionId"], expired);
  EXPECT_NE(pending["requests"][0]["sessionId"], cancelled);

  const ChildResult unknown = run("a", {"status", "00000000000000000000000000000000"});
  EXPECT_EQ(unknown.err, "Unknown session\n");
}

}  // namespace
}  // namespace loomview::signaling
