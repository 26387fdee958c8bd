/*
 * The device calls run against a fixture's test server, and the checks compare the returned value,
 * the request the server recorded, and what the client keeps in memory and in its settings file.
 * Malformed replies are reached with reply_once, which substitutes a hand-written one. Later
 * checks often build on state left by earlier ones in the same test, so their order matters.
 */
#include "signaling/devices.h"

#include "signaling/client_test_fixture.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::signaling {
namespace {

using testing::error_message_of;
using testing::ScopedEnv;

// Needs at least one recorded request, and the latest must have a JSON body, so use it straight
// after the call under test; a request without a body sent in between would make the parse throw.
nlohmann::json last_body(ClientFixture& f) { return nlohmann::json::parse(f.server().requests().back().body); }

TEST(Devices, RegistrationNamesTheComputer) {
  struct Case {
    const char* label;
    std::optional<std::string> computername, hostname, system;
    std::string name;
  };
  const std::string long_name(200, 'n');
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\u00e9";
  std::string wide_128;
  for (int i = 0; i < 128; ++i) wide_128 += "\u00e9";
  // Names are tried in the order COMPUTERNAME, HOSTNAME, system host name, then a fixed fallback.
  // A variable that is set but empty still wins, hence the empty name in the first row. The wide
  // name has 130 two-byte characters, 260 bytes, and must arrive as 128 characters, 256 bytes; a
  // cut at 128 bytes would leave only 64.
  const Case cases[] = {
      {"empty COMPUTERNAME", "", "h", "sys", ""},
      {"HOSTNAME", std::nullopt, "h", "sys", "h"},
      {"gethostname", std::nullopt, std::nullopt, "sys", "sys"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "Remote computer"},
      {"200 characters", long_name, std::nullopt, std::nullopt, long_name.substr(0, 128)},
      {"two-byte characters", wide, std::nullopt, std::nullopt, wide_128},
  };
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  for (const Case& k : cases) {
    ScopedEnv computer("COMPUTERNAME", k.computername);
    ScopedEnv host("HOSTNAME", k.hostname);
    f.machine().set_system_host_name(k.system);
    register_device(c, 7000, f.machine());
    const auto body = last_body(f);
    EXPECT_EQ(body["name"], k.name) << k.label;
    // nlohmann's equality also holds between 7000.0 and 7000, so the number type needs its own
    // check.
    EXPECT_TRUE(body["port"].is_number_unsigned()) << k.label;
    EXPECT_EQ(body["port"], 7000) << k.label;
  }
}

TEST(Devices, RegistrationKeepsOneRemoteIdAndSavesOnlyChanges) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  const store::DeviceId id = register_device(c, 0, f.machine());
  EXPECT_TRUE(id.is_remote_id());
  EXPECT_NE(id.text()[0], '0');
  EXPECT_EQ(c.id, id);
  // Opening another client from the same fixture shows that the ID reached the settings file and
  // not just c.
  EXPECT_EQ(f.open().id, id);
  // Time and content are both compared, since a rewrite with identical bytes would show only in
  // the time.
  const auto written = std::filesystem::last_write_time(f.config_file());
  const std::string before = testing::read_file(f.config_file());
  EXPECT_EQ(register_device(c, 0, f.machine()), id);
  EXPECT_EQ(testing::read_file(f.config_file()), before) << "the same ID writes nothing";
  EXPECT_EQ(std::filesystem::last_write_time(f.config_file()), written);

  // The parser drops the separators, so nine digits remain and replace the earlier ID in memory
  // and on disk.
  f.reply_once("/api/devices/register", 200, R"({"id":"987 654-321"})");
  EXPECT_EQ(register_device(c, 0, f.machine()).text(), "987654321");
  EXPECT_EQ(f.open().id->text(), "987654321");

  const std::string device_id = store::format_device_id(store::generate_device_id());
  struct Case {
    std::string reply;
    std::string error;
  };
  // Each row fails at a different step: the first parses as a device ID but is no Remote ID, the
  // second has eight digits and fails in parse_device_id, the third is a number where text is
  // needed. None gets as far as the assignment, so the client keeps 987654321.
  const Case bad[] = {
      {R"({"id":")" + device_id + R"("})", std::string(kNotNineDigits)},
      {R"({"id":"12345678"})", "Device ID must contain 26 identity characters and a check character"},
      {R"({"id":12})", "invalid type"},
  };
  for (const Case& k : bad) {
    f.reply_once("/api/devices/register", 200, k.reply);
    const std::string message = error_message_of([&] { register_device(c, 0, f.machine()); });
    EXPECT_NE(message.find(k.error), std::string::npos) << message;
    EXPECT_EQ(c.id->text(), "987654321");
  }
}

TEST(Devices, RegistrationRefusalsChangeTheClient) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  f.server().set_update(R"({"latest":"0.3.0","message":"Please update","downloadUrl":"https://elsewhere.test"})", true);
  const std::string message = error_message_of([&] { register_device(c, 0, f.machine()); });
  EXPECT_EQ(message.rfind("Update required. Install Zelvan Loomview 0.3.0 from ", 0), 0u) << message;
  ASSERT_TRUE(c.update_notice);
  EXPECT_TRUE(c.update_notice->required);
  EXPECT_EQ(c.update_notice->message, "Please update");
  // The address in the server's reply is not taken over; the notice carries the default one.
  EXPECT_EQ(c.update_notice->download_url, default_download_url());
  // The update refusal is switched off so that the next registration can fail on the session
  // instead.
  f.server().set_update("{}", false);

  ClientFixture::sign_in(c);
  // Revoking on the server leaves the client still holding its session, so the next registration
  // meets an expired login.
  ClientFixture::control(c, "POST", "/__double/revoke", R"({"email":"ann@example.test"})");
  bool expired = false;
  try {
    register_device(c, 0, f.machine());
  } catch (const Error& e) {
    expired = is_login_expired(e);
  }
  EXPECT_TRUE(expired);
  EXPECT_FALSE(c.user);
  EXPECT_EQ(c.auth_session, "");
  EXPECT_FALSE(f.open().user);
  EXPECT_EQ(c.last_account_email, "ann@example.test");
}

TEST(Devices, PresenceAccountListAndUnregistration) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  const std::size_t before = f.server().requests().size();
  EXPECT_EQ(error_message_of([&] { list_account_devices(c); }), kLoginRequired);
  EXPECT_EQ(f.server().requests().size(), before) << "no request without a session";

  ClientFixture::sign_in(c);
  const store::DeviceId mine = register_device(c, 0, f.machine());
  // The second fixture gives the other computer its own settings and machine identity, and
  // pointing it at f's server makes both devices known in one place. It never signs in, so its
  // device must not appear in the account list below.
  ClientFixture g;
  SignalingClient other = g.open();
  set_signaling_address(other, f.server().origin());
  const store::DeviceId theirs = register_device(other, 0, g.machine());

  EXPECT_TRUE(query_presence(c, {}).empty());
  EXPECT_EQ(last_body(f)["deviceIDs"], nlohmann::json::array());
  const auto nine = store::parse_device_id("111222333");
  // The unknown 111222333 drops out, while order and duplicates stay as asked.
  EXPECT_EQ(query_presence(c, {theirs, nine, mine, theirs}), (std::vector<store::DeviceId>{theirs, mine, theirs}));
  EXPECT_EQ(last_body(f)["deviceIDs"], (nlohmann::json{theirs.text(), "111222333", mine.text(), theirs.text()}));
  ClientFixture::control(c, "POST", "/__double/device", R"({"id":")" + theirs.text() + R"(","online":false})");
  EXPECT_EQ(query_presence(c, {theirs}), std::vector<store::DeviceId>{});

  const auto listed = list_account_devices(c);
  ASSERT_EQ(listed.size(), 1u) << "only the account's own devices";
  EXPECT_EQ(listed[0].id, mine);
  EXPECT_TRUE(listed[0].online);
  EXPECT_FALSE(listed[0].registered_at.empty());

  unregister_device(c);
  EXPECT_EQ(c.id, mine) << "kept locally";
  EXPECT_TRUE(list_account_devices(c).empty());
  EXPECT_TRUE(query_presence(c, {mine}).empty());
  EXPECT_EQ(register_device(c, 0, f.machine()), mine) << "registering again keeps the ID";

  f.reply_once("/api/devices/presence", 200, R"({"online":["123456789","12345"]})");
  EXPECT_NE(error_message_of([&] { query_presence(c, {mine}); }), "");
  // The struct's default of false must not stand in for the absent field.
  f.reply_once("/api/devices/account", 200, R"({"devices":[{"id":"123456789","name":"n","registeredAt":"t"}]})");
  EXPECT_NE(error_message_of([&] { list_account_devices(c); }).find("missing field `online`"), std::string::npos);
  f.reply_once("/api/devices/unregister", 200, "");
  EXPECT_NE(error_message_of([&] { unregister_device(c); }), "") << "an ignored reply must still be JSON";
}

TEST(Devices, ResolutionGivesACanonicalEndpoint) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  const store::DeviceId id = register_device(c, 9000, f.machine());
  EXPECT_EQ(resolve_device(c, id), "127.0.0.1:9000");
  EXPECT_EQ(f.server().requests().back().target, "/api/devices/resolve?id=" + id.text());
  EXPECT_EQ(error_message_of([&] { resolve_device(c, store::parse_device_id("100000001")); }), "Unknown device");

  struct Case {
    std::string endpoint;
    std::string result;  // or the error
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:443", "[2001:db8::1]:443"},
      {"[::1]:5", "[::1]:5"},
      {"0.0.0.0:9000", std::string(kInvalidHostEndpoint)},
      {"[::]:9000", std::string(kInvalidHostEndpoint)},
      {"10.0.0.1:0", std::string(kInvalidHostEndpoint)},
      {"host.test:9000", std::string(kInvalidSocketAddress)},
      {"10.0.0.1", std::string(kInvalidSocketAddress)},
      {"::1:80", std::string(kInvalidSocketAddress)},
      {"10.0.0.1:65536", std::string(kInvalidSocketAddress)},
      {"[fe80::1%eth0]:80", std::string(kInvalidSocketAddress)},
  };
  for (const Case& k : cases) {
    std::string got;
    try {
      got = canonical_host_endpoint(k.endpoint);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, k.result) << k.endpoint;
  }
}

TEST(Devices, NamesAreCutByCharacters) {
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // The three characters take 2, 3 and 4 bytes, so the cut falls after 9 bytes, just before "x".
  EXPECT_EQ(first_chars("\u00e9\u20ac\U0001F600x", 3), "\u00e9\u20ac\U0001F600");
  EXPECT_EQ(first_chars("abc", 0), "");
}

}  // namespace
}  // namespace loomview::signaling
