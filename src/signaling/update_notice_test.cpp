/*
 * Runs check_client_update against a signaling double whose reply is set before each later step.
 * One client goes through the whole test, so its stored notice is the shared state: an accepted
 * reply replaces it, and a failed check must leave the value from the step before.
 */
#include "signaling/update_notice.h"

#include "signaling/client_test_fixture.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::signaling {
namespace {

using testing::error_message_of;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(UpdateNotice, ChecksKeepTheNoticeWithTheDefaultLocation) {
  ClientFixture f;
  SignalingClient c = f.open_on_double();
  const ClientUpdate empty = check_client_update(c);
  EXPECT_FALSE(empty.available || empty.required || empty.critical);
  EXPECT_EQ(empty.latest, "");
  EXPECT_EQ(empty.download_url, default_download_url());
  EXPECT_EQ(c.update_notice, empty);

  struct Case {
    std::string notice;
    bool ok;
  };
  // Exactly 32 and 1000 bytes pass, 33 and 1001 fail. The 400 euro signs take three bytes each,
  // 1200 in all, and fail although they are fewer than 1000 characters. The minimum field has no
  // limit here.
  const Case cases[] = {
      {R"({"latest":")" + std::string(32, '9') + R"(","message":")" + std::string(1000, 'm') + R"("})", true},
      {R"({"latest":")" + std::string(33, '9') + R"("})", false},
      {R"({"message":")" + std::string(1001, 'm') + R"("})", false},
      {R"({"message":")" + repeat("\u20ac", 400) + R"("})", false},
      {R"({"minimum":")" + std::string(5000, '1') + R"("})", true},
  };
  for (const Case& k : cases) {
    f.server().set_update(k.notice, false);
    // This has to be a copy, since an accepted case changes the client's notice.
    const std::optional<ClientUpdate> before = c.update_notice;
    const std::string message = error_message_of([&] { check_client_update(c); });
    EXPECT_EQ(message, k.ok ? "" : std::string(kInvalidUpdateNotice)) << k.notice.substr(0, 40);
    if (!k.ok) EXPECT_EQ(c.update_notice, before);
  }

  // The reply names its own download location, which must give way to the default one.
  f.server().set_update(R"({"available":true,"critical":true,"latest":"0.3.0","downloadUrl":"https://evil.test"})", false);
  const ClientUpdate notice = check_client_update(c);
  EXPECT_TRUE(notice.available && notice.critical && !notice.required);
  EXPECT_EQ(notice.download_url, default_download_url());

  // A null flag, a number in place of text and a repeated key fail while the reply is read, so the
  // test asks only for some message.
  for (const char* bad : {R"({"required":null})", R"({"latest":1})", R"({"latest":"a","latest":"b"})"}) {
    f.server().set_update(bad, false);
    EXPECT_NE(error_message_of([&] { check_client_update(c); }), "") << bad;
    EXPECT_EQ(c.update_notice, notice) << "a failed check keeps the notice";
  }

  f.server().set_update("{}", true);
  EXPECT_NE(error_message_of([&] { check_client_update(c); }).find("Update required"), std::string::npos);
  EXPECT_EQ(c.update_notice, notice) << "a refusal of the check itself leaves the notice";
}

}  // namespace
}  // namespace loomview::signaling
