/*
 * Checks the record readers and writers on literal JSON, without a server or files. Replies go
 * through read_reply, so the parser's rules and those of each record are tested together. Bad
 * inputs sit in lists, and the offending text is printed when one is accepted. The writers are
 * compared with whole strings, which fixes key order and spacing as well as content.
 */
#include "signaling/records.h"

#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::signaling {
namespace {

using testing::error_message_of;

TEST(SignalingRecords, AccountUserNeedsAllFourKeys) {
  // Outer white space, keys in another order and an unknown key with nested values, including a
  // null, must not disturb the reading.
  const auto user = read_reply(R"( {"provider":"email","id":"u1","extra":[1,{"x":null}],"name":"Ann","email":"a@x"} )",
                               read_account_user);
  EXPECT_EQ(user, (AccountUser{"u1", "Ann", "a@x", "email"}));

  for (const char* bad : {
           R"({"id":"u1","name":"Ann","email":"a@x"})",                           // no provider
           R"({"id":"u1","name":"Ann","email":"a@x","provider":null})",           // null text
           R"({"id":"u1","name":"Ann","email":"a@x","provider":"e","id":"u2"})",  // repeated key
           R"({"id":1,"name":"Ann","email":"a@x","provider":"e"})",               // wrong type
           R"(["u1","Ann","a@x","email"])",                                       // not an object
           R"({"id":"u1","name":"Ann","email":"a@x","provider":"e"} x)",          // trailing text
       }) {
    // Only the presence of an error is required here, not its wording.
    EXPECT_NE(error_message_of([&] { read_reply(bad, read_account_user); }), "") << bad;
  }
}

TEST(SignalingRecords, ClientUpdateKeysAreOptionalButNeverNull) {
  // With no key present, each field must equal its default member value.
  EXPECT_EQ(read_reply("{}", read_client_update), ClientUpdate{});
  const auto notice = read_reply(
      R"({"available":true,"required":false,"critical":true,"latest":"0.3.0","minimum":"0.2.0",)"
      R"("message":"Please update","downloadUrl":"https://elsewhere.example/get","later":1})",
      read_client_update);
  EXPECT_TRUE(notice.available);
  EXPECT_FALSE(notice.required);
  EXPECT_TRUE(notice.critical);
  EXPECT_EQ(notice.latest, "0.3.0");
  EXPECT_EQ(notice.minimum, "0.2.0");
  EXPECT_EQ(notice.message, "Please update");
  // Read as sent; the calls replace it with the default download location.
  EXPECT_EQ(notice.download_url, "https://elsewhere.example/get");

  // Beside null, wrongly typed and repeated fields, the list holds texts that fail as a whole: a
  // bare null, an empty text and two objects in a row.
  for (const char* bad : {R"({"required":null})", R"({"latest":null})", R"({"available":"yes"})",
                          R"({"latest":"1","latest":"2"})", "null", "", R"({} {})"}) {
    EXPECT_NE(error_message_of([&] { read_reply(bad, read_client_update); }), "") << bad;
  }
}

TEST(SignalingRecords, UpdateReplyMayCarryNoNotice) {
  EXPECT_FALSE(read_reply("{}", read_update_reply).update);
  // Null is accepted for the notice itself, but a null inside the notice still fails, as the last
  // check shows.
  EXPECT_FALSE(read_reply(R"({"update":null})", read_update_reply).update);
  EXPECT_EQ(read_reply(R"({"update":{"latest":"0.3.0"}})", read_update_reply).update->latest, "0.3.0");
  EXPECT_NE(error_message_of([] { read_reply(R"({"update":{"critical":null}})", read_update_reply); }), "");
}

TEST(SignalingRecords, BodiesAreCompactWithSortedKeys) {
  JsonValue body = JsonValue::make_object();
  auto& members = body.as_object();
  // Members are added out of order at both levels, so the nested object shows that sorting reaches
  // below the top. `direct` comes before `directTCP` because a key that is a prefix of another
  // sorts first.
  members.push_back({"token", 0, JsonValue::make_string("t\"1\n")});
  members.push_back({"directTCP", 0, JsonValue::make_boolean(true)});
  members.push_back({"port", 0, JsonValue::make_unsigned(8080)});
  JsonValue direct = JsonValue::make_object();
  direct.as_object().push_back({"proof", 0, JsonValue::make_string("p")});
  direct.as_object().push_back({"endpoints", 0, JsonValue::make_array()});
  members.push_back({"direct", 0, std::move(direct)});
  members.push_back({"targetID", 0, JsonValue::make_null()});
  // In the raw literal, `\"` and `\n` are two characters each: the quote and the line break of the
  // token must come out escaped.
  EXPECT_EQ(write_request_body(body),
            R"({"direct":{"endpoints":[],"proof":"p"},"directTCP":true,"port":8080,"targetID":null,"token":"t\"1\n"})");

  std::string out;
  JsonText w(out);
  write_account_user(w, AccountUser{"u1", "Ann", "a@x", "email"});
  EXPECT_EQ(out, R"({"email":"a@x","id":"u1","name":"Ann","provider":"email"})");
}

}  // namespace
}  // namespace loomview::signaling
