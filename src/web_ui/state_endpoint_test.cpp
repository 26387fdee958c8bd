/*
 * Checks the /state and /action helpers without a server: a filled launcher state is redacted,
 * serialized and parsed back as JSON, action bodies are read into an Action or a refusal, and page
 * activity is judged at times passed in by the test. Nothing waits on the real clock.
 */
#include "web_ui/state_endpoint.h"

#include "store/device_id.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace loomview::web_ui {
namespace {

// Puts exactly one entry in each list and text in each account field, so a count of 0 or an empty
// string in the output can only come from redaction.
launcher::LauncherState full_state(bool authenticated) {
  launcher::LauncherState s;
  s.authenticated = authenticated;
  s.api_address = "https://signal.test";
  s.identity = "123-456-789";
  s.account_name = "Ann";
  s.account_email = "ann@example.test";
  s.last_account_name = "Ann";
  s.last_account_email = "ann@example.test";
  s.status = "Ready";
  s.revision = 7;
  store::SavedDevice device{.device_id = store::parse_device_id("234567891")};
  device.display_name = "Desk";
  s.devices.push_back(device);
  s.online_devices.push_back(store::parse_device_id("234567891"));
  store::History row{.device_id = store::parse_device_id("234567891")};
  s.history.push_back(row);
  s.pending.push_back(row);
  signaling::RegisteredDevice reg{.id = store::parse_device_id("345678912")};
  s.registered_devices.push_back(reg);
  return s;
}

TEST(StateEndpoint, Redaction) {
  struct Case {
    bool authenticated;
    // One number serves for all five lists, since each starts with one entry and is either kept or
    // emptied.
    std::size_t lists;
    const char* identity;
    const char* account;
  };
  for (const Case& c : {Case{false, 0, "", ""}, Case{true, 1, "123-456-789", "Ann"}}) {
    auto body = build_state_body(full_state(c.authenticated));
    ASSERT_TRUE(body);
    auto j = nlohmann::json::parse(*body);
    // Expected in both rows: the address is withheld whether or not the user is signed in.
    EXPECT_EQ(j["apiAddress"], "");
    for (const char* list : {"devices", "onlineDevices", "history", "pending", "registeredDevices"}) {
      EXPECT_EQ(j[list].size(), c.lists) << list;
    }
    EXPECT_EQ(j["identity"], c.identity);
    EXPECT_EQ(j["accountName"], c.account);
    EXPECT_EQ(j["accountEmail"], c.authenticated ? "ann@example.test" : "");
    // Kept signed out too: the sign-in form is filled from them.
    EXPECT_EQ(j["lastAccountName"], "Ann");
    EXPECT_EQ(j["lastAccountEmail"], "ann@example.test");
    EXPECT_EQ(j["status"], "Ready");
    EXPECT_EQ(j["revision"], 7);
  }
}

TEST(StateEndpoint, OversizedStateIsNoBody) {
  launcher::LauncherState s = full_state(true);
  // The status text alone fills the limit, so the JSON around it pushes the body over.
  s.status.assign(kMaxStateBodyBytes, 'x');
  EXPECT_FALSE(build_state_body(s));
}

TEST(StateEndpoint, ActionBodies) {
  struct Case {
    std::string body;
    int status;  // 200 when read
  };
  // Unknown members and surrounding spaces are accepted. The 400 rows are not JSON at all: data
  // after the value, an empty body, a byte that is not UTF-8, an unclosed string. The 422 rows are
  // well formed but do not fit: 256 is one past the accepted 255, 70000 is beyond any port, and a
  // repeated member counts as a wrong shape, not as bad syntax.
  const Case cases[] = {
      {R"({"action":"connect","id":"123456789","extra":[1,{"a":2}]})", 200},
      {R"( {"action":"access_config","allow_input":null,"fps":255} )", 200},
      {R"({"action":"refresh"} x)", 400},
      {R"({"action":"refresh"}{})", 400},
      {"", 400},
      {"{\"action\":\"\xff\"}", 400},
      {R"({"action":"a","comment":"secret-1234)", 400},
      {R"({"action":"connect","action":"logout"})", 422},
      {R"({"action":"access_config","fps":256})", 422},
      {R"({"action":"access_config","port":70000})", 422},
      {R"({"action":7})", 422},
      {R"("connect")", 422},
  };
  for (const auto& c : cases) {
    auto r = read_page_action(c.body);
    if (c.status == 200) {
      EXPECT_TRUE(std::holds_alternative<launcher::Action>(r)) << c.body;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BodyRefusal>(r)) << c.body;
    const auto& refusal = std::get<BodyRefusal>(r);
    EXPECT_EQ(refusal.status, c.status) << c.body;
    // rfind with position 0 matches only at the start, so this is a prefix test; the reader's own
    // text follows the prefix.
    EXPECT_EQ(refusal.reason.rfind(c.status == 400 ? kReasonSyntax : kReasonShape, 0), 0u) << refusal.reason;
    // The unclosed string in the table holds this word, which proves that input is not echoed in
    // the reason.
    EXPECT_EQ(refusal.reason.find("secret"), std::string::npos) << refusal.reason;
  }
  auto dup = std::get<BodyRefusal>(read_page_action(R"({"action":"connect","action":"logout"})"));
  // The reason must name the repeated member, so the sender can tell which one it was.
  EXPECT_NE(dup.reason.find("action"), std::string::npos) << dup.reason;
  auto read = std::get<launcher::Action>(read_page_action(R"({"action":"access_config","allow_input":null})"));
  // An explicit null reads the same as a member left out.
  EXPECT_FALSE(read.allow_input.has_value());
}

TEST(StateEndpoint, PageActiveForThreeWholeSeconds) {
  LastPoll poll;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(browser_page_active(poll, t0));
  poll.record(t0);
  // One millisecond short of the limit still counts as 2 whole seconds; the next check is exactly
  // at 3.
  EXPECT_TRUE(browser_page_active(poll, t0 + std::chrono::milliseconds(2999)));
  EXPECT_FALSE(browser_page_active(poll, t0 + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace loomview::web_ui
