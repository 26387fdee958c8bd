/*
 * Checks that a double restarted on its state file carries on where the last one stopped. Three
 * doubles are started in turn and asked over real HTTP requests: the first fills the file, the
 * second is built from it, and the third has no file and must know nothing. The temporary
 * directory belongs to the test body, outside the first double's scope, so the file outlives that
 * double.
 */
#include "tests/support/raw_http.h"
#include "tests/support/signaling_double/signaling_double.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace loomview::testing {
namespace {

using Json = nlohmann::json;

// Both are 64 lower-case hexadecimal digits, the form the device token check demands; a letter
// past f would get 400.
const std::string kDesk(64, 'd');
const std::string kLaptop(64, 'e');

// A null body is sent as no body at all, not as the JSON text null.
HttpReply call(const SignalingDouble& d, const std::string& method, const std::string& target, const std::string& token,
               const Json& body = nullptr) {
  return http_exchange(d.port(), http_request(method, target, {"X-Device-Token: " + token, "Content-Type: application/json"},
                                              body.is_null() ? "" : body.dump()));
}

std::optional<std::string> register_device(const SignalingDouble& d, const std::string& token, const std::string& session) {
  const auto r = call(d, "POST", "/api/devices/register", token,
                      {{"name", "Computer"}, {"port", 0}, {"session", session}, {"token", token}});
  if (r.status != 200) return std::nullopt;
  return Json::parse(r.body)["id"].get<std::string>();
}

DoubleOptions with_state(const std::optional<std::filesystem::path>& file) {
  DoubleOptions o;
  o.otp = "123456";
  o.state_file = file;
  return o;
}

// A double started again on its state file knows the sign-in, the devices and the connection
// session of the one before it; one started without the file knows none of them.
TEST(SignalingDoubleState, AStartOnTheStateFileKnowsWhatTheLastDoubleKnew) {
  TempDir dir;
  const auto file = dir / "state.json";
  std::string session, desk_id, connection;
  {
    // The inner scope ends this double, its thread included, before the next one reads the file.
    SignalingDouble before(with_state(file));
    ASSERT_EQ(call(before, "POST", "/api/auth/otp/request", kDesk, {{"email", "ann@example.test"}, {"name", "Ann"}}).status, 200);
    const auto verified = call(before, "POST", "/api/auth/otp/verify", kDesk, {{"email", "ann@example.test"}, {"otp", "123456"}});
    ASSERT_EQ(verified.status, 200) << verified.body;
    session = Json::parse(verified.body)["sessionToken"].get<std::string>();
    desk_id = register_device(before, kDesk, session).value_or("");
    ASSERT_FALSE(desk_id.empty());
    ASSERT_TRUE(register_device(before, kLaptop, session));
    const auto requested = call(before, "POST", "/api/connections/request", kLaptop,
                                {{"directTCP", false}, {"targetID", desk_id}, {"token", kLaptop}});
    ASSERT_EQ(requested.status, 200) << requested.body;
    connection = Json::parse(requested.body)["sessionId"].get<std::string>();
  }

  SignalingDouble after(with_state(file));
  EXPECT_EQ(register_device(after, kDesk, session), desk_id);
  const auto status = call(after, "GET", "/api/connections/status?session_id=" + connection + "&token=" + kLaptop, kLaptop);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Json::parse(status.body)["state"], "CONNECTION_REQUESTED");

  SignalingDouble fresh(with_state(std::nullopt));
  EXPECT_EQ(register_device(fresh, kDesk, session), std::nullopt);

  // Valid JSON, but an array of 0 entries where one per extension is due, so the constructor
  // throws. It comes after the last request to the second double, which would write the file
  // afresh.
  write_file(file, "[]");
  EXPECT_ANY_THROW(SignalingDouble unreadable(with_state(file)));
}

}  // namespace
}  // namespace loomview::testing
