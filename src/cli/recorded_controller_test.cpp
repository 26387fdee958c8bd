/*
 * Runs recorded controller sessions against a fake host and checks both what the caller sees (the
 * error chain and the printed line) and what the local store holds afterwards. Each test has its
 * own temporary data directory, so device and history rows start out empty. The session tests go
 * through run_recorded, which drives the coroutine to its end before it returns, so the store can
 * be read without waiting. The endpoint test runs no session: it calls the lookup directly, first
 * with resolver files and then with a signaling double.
 */
#include "cli/recorded_controller.h"

#include "cli/role_entries.h"
#include "signaling/client.h"
#include "signaling/devices.h"
#include "store/identity.h"
#include "store/library.h"
#include "store/resolver.h"
#include "store/session_lease.h"
#include "tests/support/error_of.h"
#include "tests/support/fake_host/fake_host.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace loomview::cli {
namespace {

namespace asio = boost::asio;
using loomview::testing::FakeHost;
using loomview::testing::FakeHostScript;
using loomview::testing::TempDir;

struct Outcome {
  std::string error;  // the chain, empty on success
  std::string out;    // what was printed
};

// Plays one session to its end and turns a thrown loomview Error into text. Any other exception
// type leaves the function and fails the test. TLS is left at its default and no trust certificate
// is passed.
Outcome run_recorded(const FakeHost& host, const store::DeviceId& id, const std::filesystem::path& data_dir,
                     std::optional<std::uint64_t> max_frames) {
  ControllerOptions options;
  options.address = host.address();
  options.password = "secret";
  options.headless = true;
  options.max_frames = max_frames;
  asio::io_context io;
  // Nothing runs yet: the coroutine starts only when a thread enters io.run(), so stdout capture
  // begins in time to catch everything it prints.
  auto done = asio::co_spawn(io, run_recorded_controller(std::move(options), id, data_dir, std::nullopt),
                             asio::use_future);
  ::testing::internal::CaptureStdout();
  std::thread second([&] { io.run(); });  // the session's blocking jobs post back to the run time
  io.run();
  // The second thread may be the one still finishing the session, so it is joined before the
  // captured output and the result are read.
  second.join();
  Outcome outcome;
  outcome.out = ::testing::internal::GetCapturedStdout();
  try {
    // The future carries the coroutine's exception and get() rethrows it here.
    done.get();
  } catch (const Error& e) {
    outcome.error = e.chain();
  }
  return outcome;
}

// The device must be saved in all three cases, but a history row is expected only where the host
// admitted the controller. The refused case therefore ends with one saved device and an empty
// history.
TEST(RecordedController, RecordsTheSessionOnceTheHostAdmitsIt) {
  proto::AuthResult wrong;
  wrong.set_error_message("Invalid password");
  struct Case {
    const char* name;
    FakeHostScript::Opening opening;
    proto::AuthResult verdict;
    bool stays_open;
    std::optional<std::uint64_t> max_frames;
    std::string error;
    // Empty means that no history row may exist; reason is then not looked at.
    std::optional<store::Status> status;
    std::string reason;
  };
  const Case cases[] = {
      {"closed by the controller", FakeHostScript::Opening::admit_at_once, testing::admitting_verdict(), true, 3, "",
       store::Status::completed, "session_closed"},
      // The host closes right after admitting: the session fails, with the message alone.
      {"closed by the host", FakeHostScript::Opening::admit_at_once, testing::admitting_verdict(), false,
       std::nullopt, "Remote connection closed or was interrupted", store::Status::failed, "session_error"},
      {"refused", FakeHostScript::Opening::challenge, wrong, false, std::nullopt, "Authentication rejected by Host: Invalid password", std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    TempDir data;
    FakeHostScript script;
    script.opening = c.opening;
    script.verdict = c.verdict;
    // With 5 packets on offer and max_frames at 3, the controller reaches its own limit first and
    // closes the session itself. With 0 packets and a closing host, the end comes from the other
    // side.
    script.screen_packets = c.stays_open ? 5 : 0;
    script.close_after_script = !c.stays_open;
    FakeHost host(script);
    const auto id = store::generate_device_id();
    const auto outcome = run_recorded(host, id, data.path(), c.max_frames);
    EXPECT_EQ(outcome.error, c.error) << c.name;

    const auto local = store::new_local_store(data.path());
    const auto devices = store::list_saved_devices(local, "");
    // An assertion rather than an expectation, because the next lines index the first element.
    ASSERT_EQ(devices.size(), 1u) << c.name;
    EXPECT_EQ(devices[0].display_name, "Device " + store::format_device_id(id));
    const auto history = store::list_history(local, id);
    // Without a row there is no history[0] to check, so the case ends here.
    if (!c.status) {
      EXPECT_TRUE(history.empty()) << c.name;
      EXPECT_EQ(outcome.out, "") << c.name;
      continue;
    }
    ASSERT_EQ(history.size(), 1u) << c.name;
    EXPECT_EQ(history[0].status, *c.status) << c.name;
    EXPECT_EQ(history[0].disconnect_reason, c.reason);
    EXPECT_TRUE(history[0].duration_seconds.has_value());
    EXPECT_TRUE(history[0].disconnected_at.has_value());
    EXPECT_EQ(history[0].account_name, "");
    // is_empty throws for a missing path, so this shows two things: the lease folder was created,
    // and the session's lease is gone from it.
    EXPECT_TRUE(std::filesystem::is_empty(data / "data/leases")) << c.name;
    // The saved line depends on the outcome, not on the row: the session closed by the host has a
    // history row and still prints nothing.
    EXPECT_EQ(outcome.out, c.error.empty() ? std::string(kHistorySavedPrefix) + history[0].history_id + "\n" : "");
  }
}

// The device is saved beforehand under another name, so the session's own save must leave name and
// notes alone. The lease failure must then reach the caller without leaving a history row or any
// output.
TEST(RecordedController, ASavedDeviceKeepsItsNameAndAFailedLeaseFailsTheSession) {
  TempDir data;
  const auto local = store::new_local_store(data.path());
  const auto id = store::generate_device_id();
  store::save_device(local, id, "My desk", "notes", false);
  // The lease folder cannot be made: the session-start job fails, and with it the session.
  std::filesystem::create_directories(data / "data");
  testing::write_file(data / "data/leases", "");
  FakeHostScript script;
  script.opening = FakeHostScript::Opening::admit_at_once;
  script.verdict = testing::admitting_verdict();
  // The host does not hang up after its script, so the expected error is not that of a closed
  // connection.
  script.close_after_script = false;
  FakeHost host(script);
  const auto outcome = run_recorded(host, id, data.path(), 1);
  EXPECT_FALSE(outcome.error.empty());
  // The chain must hold the one message only, with no nested cause.
  EXPECT_EQ(outcome.error.find("Caused by"), std::string::npos);
  EXPECT_EQ(outcome.out, "");
  const auto devices = store::list_saved_devices(local, "");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].display_name, "My desk");
  EXPECT_EQ(devices[0].notes, "notes");
  EXPECT_TRUE(store::list_history(local, id).empty());
}

// Goes through the lookup order step by step. The order of the steps matters, because the resolver
// file and the registration made on the way stay in place for the checks after them.
TEST(RecordedController, EndpointComesFromTheResolverFileOrTheSignalingServer) {
  TempDir data;
  // Both variables are overridden for the length of the test, so values from the surrounding
  // environment play no part in it.
  const testing::ScopedEnv keys("XDG_DATA_HOME", (data / "keys").string());
  const testing::ScopedEnv installed("LOOMVIEW_SIGNALING_URL", std::nullopt);
  const auto id = store::generate_device_id();
  // A generated ID is looked up in config/resolver.json, which has not been written yet.
  EXPECT_EQ(testing::error_message_of([&] { resolve_device_endpoint(id, data.path(), std::nullopt); }),
            store::kResolverCannotOpen);
  std::filesystem::create_directories(data / "config");
  testing::write_file(data / "config/resolver.json",
                      R"({"schemaVersion":1,"endpoints":{")" + id.text() + R"(":"[0:0::1]:80"}})");
  // The endpoint comes back in its shortest form: "[0:0::1]:80" in the file is returned as
  // "[::1]:80".
  EXPECT_EQ(resolve_device_endpoint(id, data.path(), std::nullopt), "[::1]:80");
  testing::write_file(data / "other.json", R"({"schemaVersion":1,"endpoints":{"123456789":"127.0.0.1:7"}})");
  const auto listed = store::parse_device_id(std::string_view("123456789"));
  // The ID has nine digits like the one asked of the server at the end, but a resolver file that
  // is passed in takes precedence, and no server is running yet.
  EXPECT_EQ(resolve_device_endpoint(listed, data.path(), data / "other.json"), "127.0.0.1:7");

  // Before registration `identity` shows the installation's Device ID, afterwards the Remote ID;
  // a Remote ID without a resolver file is asked of the signaling server.
  const std::string installation = store::format_device_id(store::load_identity(data.path()).device_id);
  EXPECT_EQ(read_device_identity(data.path()), installation);
  testing::SignalingDouble server;
  auto client = signaling::open_signaling_client(data.path());
  signaling::set_signaling_address(client, server.origin());
  const auto remote = signaling::register_device(client, 9000);
  EXPECT_EQ(read_device_identity(data.path()), store::format_device_id(remote));
  // The port given at registration, 9000, comes back as part of the endpoint.
  EXPECT_EQ(resolve_device_endpoint(remote, data.path(), std::nullopt), "127.0.0.1:9000");
  // This ID was not registered here. The lookup must end with this error although
  // config/resolver.json still exists.
  EXPECT_EQ(testing::error_message_of(
                [&] { resolve_device_endpoint(store::parse_device_id(std::string_view("100000001")), data.path(), {}); }),
            "Unknown device");
}

}  // namespace
}  // namespace loomview::cli
