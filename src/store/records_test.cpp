/*
 * Pins the JSON form of the two records to the byte: the text the writers produce, the values read
 * back, and the message, path and byte offset for refused input. The writing tests use one fully
 * filled and one mostly default sample; the reading tests vary a minimal object or use the array
 * form. Expected offsets are counted in these literal texts, so changing a sample's length moves
 * them.
 */
#include "store/records.h"

#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview::store {
namespace {

using testing::error_message_of;

// The length, 27 characters, is part of the byte offsets expected in HistoryReaderForms.
const std::string kHid = std::string(26, '0') + "0";

// No member is left at its default, so one that a writer or reader drops makes a comparison fail.
// The quotes, the line break and the two-byte character test escaping, and 42 is the distance in
// seconds between the two times.
History sample_history() {
  return History{
      .comment_pending = true,
      .history_id = kHid,
      .device_id = parse_device_id("123456789"),
      .account_name = "Ana \"A\"",
      .account_email = "ana@example.test",
      .connected_at = *Timestamp::from_unix(1'700'000'000, 500'000'000),
      .disconnected_at = *Timestamp::from_unix(1'700'000'042),
      .duration_seconds = 42,
      .comment = "line\nbreak \xc3\xa9",
      .direction = Direction::incoming,
      .status = Status::interrupted,
      .disconnect_reason = "session_closed",
  };
}

// The members after updated_at are left out, which gives three nulls, an empty comment and a count
// of 0. The ID is 26 characters, the 7 and 25 times Z, plus the check character.
SavedDevice sample_device() {
  return SavedDevice{
      .device_id = parse_device_id("7" + std::string(25, 'Z') + "*"),
      .display_name = "Office",
      .notes = "",
      .created_at = *Timestamp::from_unix(1'700'000'000),
      .updated_at = *Timestamp::from_unix(1'700'000'001),
  };
}

TEST(Records, WrittenCompactInDeclaredOrderAndReadBack) {
  const History h = sample_history();
  std::string out;
  serialize_history_json(h, out);
  // 500,000,000 nanoseconds come out as ".5", while a time with no fraction gets no decimal point;
  // 42 seconds after 22:13:20 is 22:14:02.
  EXPECT_EQ(out,
            R"({"commentPending":true,"historyId":")" + kHid +
                R"(","deviceId":"123456789","accountName":"Ana \"A\"","accountEmail":"ana@example.test",)"
                R"("connectedAt":"2023-11-14T22:13:20.5Z","disconnectedAt":"2023-11-14T22:14:02Z","durationSeconds":42,)"
                "\"comment\":\"line\\nbreak \xc3\xa9\",\"direction\":\"INCOMING\",\"status\":\"interrupted\","
                R"("disconnectReason":"session_closed"})");
  EXPECT_EQ(deserialize_history(out), h);

  History running = h;
  running.disconnected_at.reset();
  running.duration_seconds.reset();
  std::string list;
  serialize_history_list_json(std::vector<History>{h, running}, list);
  EXPECT_NE(list.find(R"("disconnectedAt":null,"durationSeconds":null)"), std::string::npos);
  EXPECT_EQ(deserialize_history_list(list), (std::vector<History>{h, running}));

  const SavedDevice d = sample_device();
  std::string dev;
  serialize_saved_device_json(d, dev);
  EXPECT_EQ(dev, R"({"deviceId":"7ZZZZZZZZZZZZZZZZZZZZZZZZZ*","displayName":"Office","notes":"",)"
                 R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:21Z","lastConnectedAt":null,)"
                 R"("lastDisconnectedAt":null,"lastSessionDurationSeconds":null,"latestComment":"",)"
                 R"("totalConnectionCount":0})");
  EXPECT_EQ(deserialize_saved_device(dev), d);
  std::string empty;
  serialize_saved_devices_json({}, empty);
  EXPECT_EQ(empty, "[]");
}

TEST(Records, GenericValuesKeepKeysInByteOrder) {
  EXPECT_EQ(saved_device_to_json_value(sample_device()).dump().substr(0, 13), R"({"createdAt":)");
  const std::string h = history_to_json_value(sample_history()).dump();
  EXPECT_EQ(h.substr(0, 16), R"({"accountEmail":)");
  // Byte order puts capitals first: after the common "disconnect", R (0x52) comes before e (0x65).
  EXPECT_LT(h.find("\"disconnectReason\""), h.find("\"disconnectedAt\""));
  EXPECT_TRUE(history_to_json_value(History{.history_id = kHid, .device_id = parse_device_id("123456789")})
                  .at("durationSeconds")
                  .is_null());
}

// A minimal history object with one member replaced or added.
std::string history_with(std::string_view extra) {
  // extra must begin with a comma. It goes in where the closing brace would be, at byte 185, so
  // the first quote of an added key is at byte 186. The dashed ID and the +02:00 offset are there
  // to be normalised.
  return R"({"historyId":")" + kHid + R"(","deviceId":"123-456-789","connectedAt":"2024-01-01T02:00:00+02:00",)"
         R"("comment":"","direction":"OUTGOING","status":"active","disconnectReason":"")" +
         std::string(extra) + "}";
}

TEST(Records, HistoryReaderForms) {
  const History base = deserialize_history(history_with(""));
  EXPECT_FALSE(base.comment_pending);
  EXPECT_EQ(base.account_name, "");
  EXPECT_EQ(base.device_id.text(), "123456789");
  EXPECT_EQ(format_timestamp(base.connected_at), "2024-01-01T00:00:00Z");
  EXPECT_FALSE(base.disconnected_at);
  EXPECT_FALSE(base.duration_seconds);

  struct Case {
    std::string text;
    std::string error;  // empty: read, then check
  };
  // An unknown key may occur twice, a declared one may not, and a missing member is reported at
  // the start of its object. In "invalid length 5" the 5 is not the number of elements, which is
  // three: accountName and accountEmail, at positions 3 and 4, fall back to defaults, and
  // connectedAt at position 5 is the first required member missing.
  const Case cases[] = {
      {history_with(R"(,"deviceName":{"x":[1,2]})"), ""},
      {history_with(R"(,"disconnectedAt":null,"durationSeconds":null)"), ""},
      {history_with(R"(,"deviceName":1,"deviceName":2)"), ""},
      {history_with(R"(,"status":"completed")"), "duplicate field `status` at $ (byte 186)"},
      {R"({"historyId":"h","deviceId":"123456789","connectedAt":"2024-01-01T00:00:00Z","direction":"OUTGOING",)"
       R"("status":"active","disconnectReason":""})",
       "missing field `comment` at $ (byte 0)"},
      {history_with(R"(,"accountName":null)"), "invalid type: null, expected a string at $.accountName (byte 200)"},
      {history_with(R"(,"durationSeconds":-1)"),
       "integer out of range, expected 0 to 18446744073709551615 at $.durationSeconds (byte 204)"},
      {history_with(R"(,"disconnectedAt":"yesterday")"),
       "Invalid RFC 3339 date-time: a digit is expected at $.disconnectedAt (byte 203)"},
      {R"([true,"h","12345678"])", "Device ID must contain 26 identity characters and a check character at $[2] (byte 10)"},
      {R"([true,"h","123456789"])", "invalid length 5, expected struct History with 12 elements at $ (byte 0)"},
      {R"(7)", "invalid type: an integer, expected struct History at $ (byte 0)"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(deserialize_history(c.text), base) << c.text;
    } else {
      EXPECT_EQ(error_message_of([&] { deserialize_history(c.text); }), c.error) << c.text;
    }
  }

  const std::string array12 = R"([false,")" + kHid +
                              R"(","123456789","","","2024-01-01T00:00:00Z",null,null,"","OUTGOING","active",""])";
  EXPECT_EQ(deserialize_history(array12), base);
  // The opening bracket and the 186-byte object fill bytes 0 to 186 and the comma is at 187, so
  // the 7 is at 188. The next check points at the comma itself.
  EXPECT_EQ(error_message_of([&] { deserialize_history_list("[" + history_with("") + ",7]"); }),
            "invalid type: an integer, expected struct History at $[1] (byte 188)");
  EXPECT_EQ(error_message_of([&] { deserialize_history_list("[" + history_with("") + ",]"); }),
            "trailing comma at byte 187");
}

TEST(Records, EnumerationForms) {
  struct Case {
    std::string direction;
    std::string status;
    std::optional<Direction> d;
    std::optional<Status> s;
  };
  // nullopt marks a text that must be refused. An enumerator may be a string or an object with
  // that one key and the value null; another value, another case or a trailing blank is not
  // accepted.
  const Case cases[] = {
      {R"("INCOMING")", R"("interrupted")", Direction::incoming, Status::interrupted},
      {R"({"INCOMING":null})", R"({"failed":null})", Direction::incoming, Status::failed},
      {R"("Incoming")", R"("active")", std::nullopt, Status::active},
      {R"("incoming")", R"("active")", std::nullopt, Status::active},
      {R"({"INCOMING":true})", R"("active")", std::nullopt, Status::active},
      {R"("OUTGOING")", R"("Active")", Direction::outgoing, std::nullopt},
      {R"("OUTGOING")", R"("completed ")", Direction::outgoing, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"historyId":"h","deviceId":"123456789","connectedAt":"2024-01-01T00:00:00Z",)"
                             R"("comment":"","disconnectReason":"","direction":)" +
                             c.direction + R"(,"status":)" + c.status + "}";
    if (c.d && c.s) {
      const History h = deserialize_history(text);
      EXPECT_EQ(h.direction, *c.d) << text;
      EXPECT_EQ(h.status, *c.s) << text;
    } else {
      EXPECT_NE(error_message_of([&] { deserialize_history(text); }), "") << text;
    }
  }
  // The text before the refused value, up to the colon after direction, takes 124 bytes, so the
  // value starts at byte 124.
  EXPECT_EQ(error_message_of([&] {
              deserialize_history(R"({"historyId":"h","deviceId":"123456789","connectedAt":"2024-01-01T00:00:00Z",)"
                                  R"("comment":"","disconnectReason":"","direction":"incoming","status":"active"})");
            }),
            "unknown variant, expected one of `OUTGOING` or `INCOMING` at $.direction (byte 124)");
  EXPECT_EQ(status_from_text("interrupted"), Status::interrupted);
  EXPECT_EQ(static_cast<int>(Status::interrupted), 2);
}

TEST(Records, SavedDeviceArrayFormAndOptionalHistory) {
  const std::string ten = R"(["123-456-789","Office","","2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",null,null,null,"",3])";
  EXPECT_EQ(deserialize_saved_device(ten).total_connection_count, 3u);
  // Swaps the closing bracket for one more value. ten is 93 bytes long, so the comma lands at byte
  // 92 and the surplus 1 at byte 93, where the error points; an array that is too short is
  // reported at its start instead.
  const std::string eleven = ten.substr(0, ten.size() - 1) + ",1]";
  EXPECT_EQ(error_message_of([&] { deserialize_saved_device(eleven); }), "trailing characters at $[10] (byte 93)");
  EXPECT_EQ(error_message_of([&] { deserialize_saved_device(R"(["123456789"])"); }),
            "invalid length 1, expected struct SavedDevice with 10 elements at $ (byte 0)");
  EXPECT_EQ(error_message_of([&] { deserialize_saved_device("\"x\""); }),
            "invalid type: a string, expected struct SavedDevice at $ (byte 0)");

  const JsonValue null = parse_json("null");
  EXPECT_EQ(deserialize_optional_history(JsonView(null)), std::nullopt);
  const JsonValue one = parse_json(history_with(""));
  EXPECT_TRUE(deserialize_optional_history(JsonView(one)));
}

TEST(Records, MapsKeyedByDeviceIdKeepTheLaterOfKeysThatNormaliseAlike) {
  const auto key = [](std::string_view k) { return parse_device_id(k); };
  const auto text = [](const JsonView& v) { return v.string(); };
  // The first and third keys both normalise to 123456789; the later entry replaces the earlier,
  // which leaves two.
  const JsonValue v = parse_json(R"({"123-456-789":"a","987654321":"b","123 456 789":"c"})");
  const auto m = JsonView(v, "$.endpoints").map<DeviceId, std::string>(key, text);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(parse_device_id("123456789")), "c");
  // A refused key is named by its position, [1], and not by its text. The first entry and its
  // comma fill bytes 0 to 16, so the key starts at 17.
  const JsonValue bad = parse_json(R"({"123456789":"a","12345":"b"})");
  EXPECT_EQ(error_message_of([&] { JsonView(bad, "$.endpoints").map<DeviceId, std::string>(key, text); }),
            std::string(kDeviceIdLength) + " at $.endpoints[1] (byte 17)");
}

}  // namespace
}  // namespace loomview::store
