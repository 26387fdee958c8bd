// `loomview controller --device-id` against a `loomview host` child: the session is found through
// config/resolver.json and recorded in the history of the controller's data directory.

#include "store/library.h"
#include "store/session_lease.h"
#include "tests/support/host_e2e/host_child.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>

namespace {

using namespace loomview::testing;
namespace store = loomview::store;
namespace fs = std::filesystem;

constexpr const char* kSecret = "e2e-secret";

// The data directory goes before the subcommand and the rest after it. Without a frame count no
// --max-frames is passed, which the killed run below relies on: a limit could end the session
// before the test cuts it off.
std::vector<std::string> recorded_controller_args(const TempDir& data, const store::DeviceId& id,
                                                  const std::string& password, std::optional<int> frames) {
  // The ID as a user might type it: lower case with dashes.
  std::string typed = store::format_device_id(id);
  // The unsigned char parameter matters, because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> args{"--data-dir", data.path().string(), "controller", "--device-id", typed,
                                "--headless", "-p", password};
  if (frames) {
    args.push_back("--max-frames");
    args.push_back(std::to_string(*frames));
  }
  return args;
}

// Three device IDs point at the same host, one for each outcome: completed, refused and killed.
// Separate IDs keep the histories apart, so each check can count the rows of its own run.
TEST(RecordedControllerE2e, SessionsAreRecordedAndAKilledOneIsRecovered) {
  HostChild host(LOOMVIEW_BINARY, false, kSecret);
  ASSERT_TRUE(host.ready()) << host.problem;
  TempDir data;
  const auto local = store::new_local_store(data.path());
  const auto finished = store::generate_device_id();
  const auto refused = store::generate_device_id();
  const auto killed = store::generate_device_id();
  fs::create_directories(data / "config");
  // The pieces join into
  // {"schemaVersion":1,"endpoints":{"<finished>":"<address>","<refused>":"<address>","<killed>":"<address>"}}.
  // The file has to be in place before the first controller starts, since that is how the child
  // turns an ID into an address.
  write_file(data / "config/resolver.json", R"({"schemaVersion":1,"endpoints":{")" + finished.text() + R"(":")" +
                                                host.address + R"(",")" + refused.text() + R"(":")" + host.address +
                                                R"(",")" + killed.text() + R"(":")" + host.address + R"("}})");

  Child ok(LOOMVIEW_BINARY, data, "ok", recorded_controller_args(data, finished, kSecret, 30));
  EXPECT_EQ(ok.wait(), 0) << ok.err();
  const auto rows = store::list_history(local, finished);
  // An ASSERT rather than an EXPECT, because the checks after it index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(ok.out().find("Session history saved: " + rows[0].history_id + "\n"), std::string::npos) << ok.out();
  EXPECT_EQ(rows[0].status, store::Status::completed);
  EXPECT_EQ(rows[0].disconnect_reason, "session_closed");
  EXPECT_TRUE(rows[0].duration_seconds.has_value());

  // A rejected password must leave no history row, yet the device itself stays in the saved list.
  // The two checks after the output show both halves.
  Child wrong(LOOMVIEW_BINARY, data, "wrong", recorded_controller_args(data, refused, "not-it", 5));
  EXPECT_EQ(wrong.wait(), 1);
  EXPECT_EQ(wrong.out().find("Session history saved"), std::string::npos);
  EXPECT_NE(wrong.err().find("Error: Authentication rejected by Host: Invalid password"), std::string::npos)
      << wrong.err();
  EXPECT_TRUE(store::list_history(local, refused).empty());
  bool listed = false;
  for (const auto& device : store::list_saved_devices(local, "")) {
    // If the refused ID is missing from the list, listed keeps its initial false and the test
    // fails, just as it does for an unexpected display name.
    if (device.device_id == refused) listed = device.display_name == "Device " + store::format_device_id(refused);
  }
  EXPECT_TRUE(listed);

  // Cut off once its lease exists: the row stays active with a lease nobody holds.
  Child doomed(LOOMVIEW_BINARY, data, "doomed", recorded_controller_args(data, killed, kSecret, std::nullopt));
  // Thirty frames prove that the session is under way, so its history row can be expected in the
  // store while the child still runs.
  ASSERT_TRUE(doomed.wait_for_output("Received 30 frames")) << doomed.out() << doomed.err();
  ASSERT_EQ(store::list_history(local, killed).size(), 1u);
  // The lease is named after the history ID, not the device ID. The path is worked out before the
  // kill so that the same file can be checked after recovery.
  const auto lease = store::lease_path(local, store::parse_device_id(store::list_history(local, killed)[0].history_id));
  doomed.kill_now();
  // Waiting makes sure the process has ended before recovery looks at the session it left behind.
  doomed.wait();
  // A killed process has no chance to write its own ending, so the row still reads active until
  // recovery changes it.
  EXPECT_EQ(store::list_history(local, killed)[0].status, store::Status::active);
  store::recover_interrupted_sessions(local);
  const auto recovered = store::list_history(local, killed).at(0);
  EXPECT_EQ(recovered.status, store::Status::interrupted);
  EXPECT_EQ(recovered.disconnect_reason, store::kRecoveredReason);
  // Recovery marks the row interrupted but fills in no end time. The lease file stays on disk, and
  // the row that had completed normally keeps its status.
  EXPECT_FALSE(recovered.disconnected_at.has_value());
  EXPECT_TRUE(fs::exists(lease));
  EXPECT_EQ(store::list_history(local, finished).at(0).status, store::Status::completed);
}

// Each case must end with exit code 1, nothing on standard output and no device in the store.
TEST(RecordedControllerE2e, BadInputChangesNothing) {
  TempDir data;
  const auto id = store::generate_device_id();
  // A Remote ID is asked of the signaling server, here a closed loopback port.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Its number has to be read before close(), after which
  // nothing listens there and a connection attempt is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string origin = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  // Both variables are set before the loop so that the child processes inherit them, and they stay
  // set until the test ends.
  const ScopedEnv keys("XDG_DATA_HOME", (data / "keys").string());
  const ScopedEnv installed("LOOMVIEW_SIGNALING_URL", origin);
  // Each case pairs the arguments with the exact error text. An empty text means the wording is
  // left open and just the "Error: " prefix is checked, as for the nine-digit ID.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--data-dir", data.path().string(), "controller", "--device-id", "12345"},
       "Error: Device ID must contain 26 identity characters and a check character\n"},
      {{"--data-dir", data.path().string(), "controller", "--device-id", id.text(), "--resolver-config",
        (data / "none.json").string()},
       "Error: Cannot open development resolver configuration\n\nCaused by:\n    No such file or directory\n"},
      {{"--data-dir", data.path().string(), "controller", "--device-id", "123-456-789"}, ""},
  };
  for (const auto& [args, err] : cases) {
    Child run(LOOMVIEW_BINARY, data, "bad", args);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.out(), "");
    if (!err.empty()) {
      EXPECT_EQ(run.err(), err);
    } else {
      EXPECT_TRUE(run.err().starts_with("Error: ")) << run.err();
    }
  }
  // Nothing was saved: every failure came before the device was added.
  EXPECT_TRUE(store::list_saved_devices(store::new_local_store(data.path()), "").empty());
}

}  // namespace
