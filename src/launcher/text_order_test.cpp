// Texts in their checks' order and the limits of consent: each case is one step a user met, in an
// order in which every case leaves the launcher where the next one begins.

#include "launcher/launcher_actions_fixture.h"
#include "launcher/session_worker.h"
#include "launcher/session_worker_runner.h"
#include "launcher/worker_records.h"
#include "store/local_database.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sstream>

namespace loomview::launcher {
namespace {

using namespace std::chrono_literals;

// The Outcome document of a session worker's run of this request.
std::string session_outcome(WorkerRequest request) {
  // Neither OneShot is fired from here, so the run has to end by itself.
  SessionWorkerRun run{std::move(request), {}, OneShot{}, OneShot{}};
  // Reads run.request because the parameter was moved from in the line above.
  run.certificate = choose_pinned_certificate(run.request);
  std::ostringstream out;
  boost::asio::io_context io;
  // The coroutine makes progress only inside io.run(), which returns when no work is left. After
  // that, done.get() rethrows whatever the coroutine threw, so out is read only after a run that
  // finished normally.
  auto done = boost::asio::co_spawn(io, report_session_worker(std::move(run), run_launcher_session, out),
                                    boost::asio::use_future);
  io.run();
  done.get();
  return out.str();
}

// Adds nothing to the fixture; it gives the test a suite name of its own.
class TextOrder : public LauncherActions {};

// The cases share one fixture and build on each other: the session accepted in the first is the
// one that ends in the second, the sign-out there is what the third needs, and the history row of
// that session is the one the fourth edits. Moving or removing a case breaks those after it.
TEST_F(TextOrder, TextsInTheirChecksOrderAndTheLimitsOfConsent) {
  testing::ScopedEnv script("WORKER_STUB_SCRIPT", "line Hosting on 0.0.0.0:9000");
  load();
  testing::TempDir other_data;
  const signaling::SignalingClient requester = other(other_data, "bob@example.test");
  const store::DeviceId requester_id = *requester.id;
  // Opening the clipboard throws here, so if copy_id opened it before checking the sign-in, this
  // error would come up and not the sign-in text.
  c->open_clipboard = []() -> std::unique_ptr<platform::Clipboard> {
    throw Error("Cannot open the X display for the clipboard");
  };

  struct Case {
    const char* what;
    std::function<std::string()> observe;
    std::string expected;
  } cases[] = {
      {"an accept the page marks automatic records nothing",
       [&] {
         // Recording of automatic sessions is switched on, so "not recorded" cannot come from the
         // setting. It shows that an automatic flag set by the page does not start a recording.
         c->access.record_auto_sessions = true;
         const signaling::ConnectionStatus request = incoming_from(requester);
         Action accept = internal_action("accept");
         accept.id = request.session_id;
         accept.automatic = true;
         run_from_page(accept);
         const auto lines = await_stub_requests("host-worker");
         if (lines.empty()) return std::string("no host worker");
         // Waits until the host is up, so the next case finds a session that is really being
         // hosted.
         run_until([&] { return state().host_status == "Host ready"; });
         return std::string(deserialize_host_request(lines.at(0)).recording ? "recorded" : "not recorded");
       },
       "not recorded"},
      {"a sign-in that expires while hosting says so once the host has stopped",
       [&] {
         signaling::ClientFixture::control(*c->client, "POST", "/__double/revoke", R"({"email":"ann@example.test"})");
         clock.advance(15s);
         run_status_pass(*c, 0s);
         // The host worker's end comes after the sign-in's: its row is closed then.
         run_until([&] {
           const auto rows = store::list_history(c->store, requester_id);
           return !rows.empty() && rows.at(0).status != store::Status::active;
         });
         // Read after the history row has closed, so the check covers the text that remains once
         // the host has ended, not just the one set when the sign-in expired.
         return state().status;
       },
       "Login expired. Sign in again."},
      {"a signed-out copy is refused before the clipboard is opened",
       [&] {
         run("copy_id", "123456789");
         return state().clipboard_status;
       },
       "Cannot copy Remote ID: Sign in to copy a Remote ID"},
      {"a comment within the limit once trimmed is stored",
       [&] {
         const auto rows = store::list_history(c->store, requester_id);
         if (rows.empty()) return std::string("no row");
         const std::string comment(store::kCommentMax, 'w');
         // The comment is exactly at the limit, and the two spaces, line feed and tab add four
         // characters. It can be stored only if trimming comes before the length check. The
         // expected text begins with the stored size, so this call must yield no error text.
         const std::string padded = error_of([&] {
           store::set_history_comment(c->store, requester_id, rows.at(0).history_id, "  " + comment + "\n\t");
         });
         return padded + std::to_string(store::list_history(c->store, requester_id).at(0).comment.size()) + " " +
                error_of([&] {
                  // One character over the limit with nothing to trim has to be refused.
                  store::set_history_comment(c->store, requester_id, rows.at(0).history_id, comment + "w");
                });
       },
       "16384 Comment is too long"},
      {"a relayed request with an empty certificate names the certificate, not the reader",
       [&] {
         WorkerRequest request;
         request.relay = signaling::RelayCredentials{"wss://127.0.0.1:1/x", "t", "", "controller"};
         request.direct = signaling::DirectOffer{{"127.0.0.1:1"}, std::string(64, 'a')};
         request.root = f.data();
         request.id = "123456789";
         request.endpoint = "127.0.0.1:1";
         return session_outcome(std::move(request));
       },
       R"({"history":null,"error":"Invalid host certificate"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, but later cases then start from whatever state
  // the failed one left. Look at the first failure first.
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.observe(), k.expected);
  }
}

}  // namespace
}  // namespace loomview::launcher
