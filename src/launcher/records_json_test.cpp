/*
 * Pins the JSON form of the launcher's records from both sides: what the writers produce byte for
 * byte, and what the readers accept or refuse. A sample history and its canonical text are shared
 * by several tests, so a change to one must be made in the other. Golden tests compare complete
 * texts, reading tests feed objects and arrays with missing, repeated or mistyped values, and a
 * seeded generator checks that random records come back equal. The last test runs conversions
 * through a child process and checks exit status, output and error text.
 */
#include "launcher/records_json.h"

#include "launcher/access_settings.h"
#include "launcher/launcher_records.h"
#include "launcher/route_records_json.h"
#include "launcher/worker_records.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

namespace loomview::launcher {
namespace {

using signaling::AccountUser;
using signaling::ClientUpdate;
using signaling::ConnectionStatus;
using signaling::DirectOffer;
using signaling::IncomingRequest;
using signaling::RegisteredDevice;
using signaling::RelayCredentials;
using store::History;
using store::parse_device_id;
using store::parse_timestamp;
using store::SavedDevice;
using testing::error_message_of;

// The parameter type picks the writer out of an overload set: serialize_relay_credentials also has
// a form that takes a JsonText, which does not match here. The string starts empty, so the result
// holds this record's text alone.
template <typename T>
std::string text_of(void (*write)(const T&, std::string&), const T& record) {
  std::string out;
  write(record, out);
  return out;
}

// disconnected_at, duration_seconds and disconnect_reason stay at their defaults, which
// kHistoryJson shows as null, null and an empty string. The tests compare the two in both
// directions.
History sample_history() {
  History h{.device_id = parse_device_id("123456789")};
  h.comment_pending = true;
  h.history_id = "H";
  h.account_name = "Ann";
  h.account_email = "ann@example.org";
  h.connected_at = parse_timestamp("2026-01-02T03:04:05Z");
  h.comment = "ok";
  h.direction = store::Direction::incoming;
  h.status = store::Status::active;
  return h;
}

// Serves as expected output and as input. It has no white space between its members, so it can be
// searched for inside a larger document and edited by key.
constexpr std::string_view kHistoryJson =
    R"({"commentPending":true,"historyId":"H","deviceId":"123456789","accountName":"Ann",)"
    R"("accountEmail":"ann@example.org","connectedAt":"2026-01-02T03:04:05Z","disconnectedAt":null,)"
    R"("durationSeconds":null,"comment":"ok","direction":"INCOMING","status":"active","disconnectReason":""})";

DirectOffer sample_offer() { return {{"10.0.0.5:5000", "[2001:db8::1]:5000"}, std::string(64, 'a')}; }
RelayCredentials sample_relay() { return {"wss://sig.example:8443/api/connections/tunnel", "tok", "s1", "host"}; }

TEST(LauncherRecords, GoldenBytesPerRecord) {
  SavedDevice d{.device_id = parse_device_id("223-456-789")};
  d.display_name = "Desk";
  // The offset is folded into UTC by the time it is written: 03:04:05+02:00 comes out as
  // 01:04:05Z. The id loses its dashes in the same way, 223-456-789 becoming 223456789.
  d.created_at = parse_timestamp("2026-01-02T03:04:05+02:00");
  d.updated_at = d.created_at;
  ConnectionStatus cs;
  cs.session_id = "s1";
  cs.state = "CONNECTION_ACCEPTED";
  cs.direct = DirectOffer{{"10.0.0.5:5000"}, "p"};
  struct Case {
    std::string name;
    std::string got;
    std::string_view want;
  };
  // Complete texts are compared, so key order and the form of absent values are fixed too: an
  // unset time or offer is null, an unset text is empty quotes. registeredAt is plain text and
  // passes through as 2026-1-2 3:04.
  const Case cases[] = {
      {"active session", text_of(serialize_active_session, ActiveSession{"s1", parse_device_id("123-456-789"), "Connecting"}),
       R"({"sessionId":"s1","deviceId":"123456789","status":"Connecting"})"},
      {"incoming", text_of(serialize_incoming_request, IncomingRequest{true, "s2", parse_device_id("123456789"), "Bo", "b@x"}),
       R"({"directTCP":true,"sessionId":"s2","sourceId":"123456789","sourceName":"Bo","sourceEmail":"b@x"})"},
      {"registered device",
       text_of(serialize_registered_device, RegisteredDevice{parse_device_id("123456789"), "PC", "2026-1-2 3:04", true}),
       R"({"id":"123456789","name":"PC","registeredAt":"2026-1-2 3:04","online":true})"},
      {"update", text_of(serialize_client_update, ClientUpdate{true, false, true, "2.0", "1.0", "m", "https://d"}),
       R"({"available":true,"required":false,"critical":true,"latest":"2.0","minimum":"1.0","message":"m","downloadUrl":"https://d"})"},
      {"saved device", text_of(store::serialize_saved_device_json, d),
       R"({"deviceId":"223456789","displayName":"Desk","notes":"","createdAt":"2026-01-02T01:04:05Z",)"
       R"("updatedAt":"2026-01-02T01:04:05Z","lastConnectedAt":null,"lastDisconnectedAt":null,)"
       R"("lastSessionDurationSeconds":null,"latestComment":"","totalConnectionCount":0})"},
      {"history", text_of(store::serialize_history_json, sample_history()), kHistoryJson},
      {"connection status", text_of(serialize_connection_status, cs),
       R"({"destinationPlatform":"","direct":{"endpoints":["10.0.0.5:5000"],"proof":"p"},"relay":false,)"
       R"("certificate":"","sessionId":"s1","state":"CONNECTION_ACCEPTED","endpoint":"","accessKey":"","reason":""})"},
      {"account", text_of(serialize_account_user, AccountUser{"u1", "Ann", "a@x", "email"}),
       R"({"id":"u1","name":"Ann","email":"a@x","provider":"email"})"},
      {"relay", text_of(serialize_relay_credentials, sample_relay()),
       R"({"url":"wss://sig.example:8443/api/connections/tunnel","token":"tok","session_id":"s1","role":"host"})"},
      {"empty offer", text_of(serialize_direct_offer, DirectOffer{}), R"({"endpoints":[],"proof":""})"},
      {"host ready", serialize_host_ready(HostReady{"10.0.0.5:5000", std::nullopt}),
       R"({"endpoint":"10.0.0.5:5000","direct":null})"},
      {"outcome", text_of(serialize_worker_outcome, Outcome{std::nullopt, "boom"}), R"({"history":null,"error":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(LauncherRecords, WorkerRequestsGolden) {
  WorkerRequest w;
  w.relay = sample_relay();
  w.root = "/data";
  w.id = "123456789";
  w.endpoint = "10.0.0.5:9000";
  w.password = "k";
  // A worker request ends in a newline, which the host request below does not have. Fields left
  // unset are still written out.
  EXPECT_EQ(serialize_worker_request(w),
            R"({"direct":null,"relay":{"url":"wss://sig.example:8443/api/connections/tunnel","token":"tok",)"
            R"("session_id":"s1","role":"host"},"certificate":"","secure":false,"root":"/data","id":"123456789",)"
            R"("endpoint":"10.0.0.5:9000","password":"k","session_id":"","account_name":"","account_email":""})"
            "\n");
  HostRequest h;
  h.policy.disable_mouse = true;
  h.tls_directory = "/data/config/tls";
  h.bind = "0.0.0.0:9000";
  h.password = "k";
  h.attended_once = true;
  h.recording = host::RecordingConfig{"/rec/123456789_x.avi", 5};
  std::string out;
  serialize_host_request(h, out);
  EXPECT_EQ(out, R"({"direct_proof":null,"relay":null,"policy":{"view_only":false,"disable_keyboard":false,)"
                 R"("disable_mouse":true,"disable_clipboard":false,"disable_files":false},)"
                 R"("tls_directory":"/data/config/tls","bind":"0.0.0.0:9000","password":"k","attended_once":true,)"
                 R"("recording":{"path":"/rec/123456789_x.avi","fps":5}})");
  EXPECT_EQ(deserialize_host_request(out), h);

  // A path with bytes that are not UTF-8 is refused, whereas ordinary text has them replaced (see
  // TextEscaping): a replaced byte would name a different file. 0xff cannot occur in UTF-8 at all,
  // and the 0xc3 further down opens a two-byte sequence that the text cuts off.
  WorkerRequest bad = w;
  bad.root = "/data/\xff";
  EXPECT_EQ(error_message_of([&] { serialize_worker_request(bad); }), "path contains invalid UTF-8 characters");
  HostRequest bad_tls = h;
  bad_tls.tls_directory = "/t\xc3";
  EXPECT_EQ(error_message_of([&] { serialize_host_request(bad_tls, out); }), "path contains invalid UTF-8 characters");
}

TEST(LauncherRecords, InitialStateDocument) {
  std::string out;
  serialize_launcher_state(LauncherState{}, out);
  // The status line is an ordinary literal because a raw one would keep the escapes as text. Its
  // bytes E2 80 A6 are the ellipsis, which the writer passes through unescaped. Empty lists are
  // written as empty arrays, not as null.
  EXPECT_EQ(out,
            R"({"update":null,"apiAddress":"","apiStatus":"","hostStatus":"","hosting":false,"incoming":null,)"
            R"("identity":"","lastConnection":"","devices":[],"onlineDevices":[],"history":[],)"
            "\"status\":\"Loading local connections\xE2\x80\xA6\","
            R"("pending":[],"busy":false,"activeSessions":[],"sessionLimit":4,"connectAttempt":0,"revision":0,)"
            R"("clipboardRevision":0,"clipboardStatus":"","authenticated":false,"accountName":"","accountEmail":"",)"
            R"("registeredDevices":[],"lastAccountName":"","lastAccountEmail":"","otpSent":false,"accessMode":"ask",)"
            R"("accessIds":[],"automaticAccept":false,"recordAutoSessions":false,"recordingFps":0,)"
            R"("recordingDirectory":"","listenPort":0,"allowInput":false,"allowClipboard":false,"allowFiles":false,)"
            R"("lockAfterSession":false})");
  const JsonValue doc = parse_json(out);
  EXPECT_EQ(doc.as_object().size(), 38u);
}

TEST(LauncherRecords, FilledStateDocumentNestsTheRecords) {
  LauncherState s;
  s.update = ClientUpdate{};
  s.incoming = IncomingRequest{false, "s", parse_device_id("123456789"), "", ""};
  // These are parsed ids and lose their dashes in the document, while access_ids below holds plain
  // strings that are written as given, 123-456-789 with its dashes.
  s.online_devices = {parse_device_id("123-456-789"), parse_device_id("223456789")};
  s.history = {sample_history()};
  s.pending = {sample_history(), sample_history()};
  s.active_sessions = {ActiveSession{"a", parse_device_id("123456789"), "Waiting for approval"}};
  s.access_mode = AccessMode::accept_all;
  s.access_ids = {"123-456-789"};
  s.recording_fps = 15;
  s.listen_port = 65535;
  std::string out;
  serialize_launcher_state(s, out);
  // Looks for fragments instead of the whole text, so a field added elsewhere in the document does
  // not disturb this test.
  for (const std::string_view part :
       {std::string_view(R"("update":{"available":false,"required":false,"critical":false,"latest":"","minimum":"","message":"","downloadUrl":""})"),
        std::string_view(R"("incoming":{"directTCP":false,"sessionId":"s","sourceId":"123456789","sourceName":"","sourceEmail":""})"),
        std::string_view(R"("onlineDevices":["123456789","223456789"])"),
        std::string_view(R"("accessMode":"accept_all","accessIds":["123-456-789"])"),
        std::string_view(R"("recordingFps":15,"recordingDirectory":"","listenPort":65535)")}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  EXPECT_NE(out.find(std::string(R"("history":[)") + std::string(kHistoryJson) + "]"), std::string::npos);
  EXPECT_NE(out.find(std::string(R"("pending":[)") + std::string(kHistoryJson) + "," + std::string(kHistoryJson) + "]"),
            std::string::npos);
  EXPECT_NO_THROW(parse_json(out));
}

TEST(LauncherRecords, TextEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Quote, backslash and the five controls with short names get two-character escapes; other bytes
  // below 0x20 become four lower-case hex digits, 0x1f giving 001f after the u. 0x7f and valid
  // UTF-8 go through unchanged, and the invalid byte 0xff becomes EF BF BD, the encoding of
  // U+FFFD. NUL needs the length constructor, since a string built from a literal would stop at
  // it.
  const Case cases[] = {
      {"\"", R"(\")"},        {"\\", R"(\\)"},   {"\b", R"(\b)"},          {"\f", R"(\f)"},
      {"\n", R"(\n)"},        {"\r", R"(\r)"},   {"\t", R"(\t)"},          {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},  {"\x7f", "\x7f"},  {"\xc3\xa9", "\xc3\xa9"}, {"a\xff", "a\xEF\xBF\xBD"},
      {std::string(1, '\0'), R"(\u0000)"},
  };
  for (const auto& c : cases) {
    const ActiveSession s{c.in, parse_device_id("123456789"), c.in};
    EXPECT_EQ(text_of(serialize_active_session, s),
              R"({"sessionId":")" + c.out + R"(","deviceId":"123456789","status":")" + c.out + R"("})")
        << c.out;
  }
  // Readers take the upper-case and lower-case escapes alike.
  const AccountUser u = deserialize_account_user(R"({"id":"\u00E9\u00e9","name":"\u001F","email":"\/","provider":""})");
  EXPECT_EQ(u.id, "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(u.name, "\x1f");
  EXPECT_EQ(u.email, "/");
}

TEST(LauncherRecords, HistoryReading) {
  EXPECT_EQ(deserialize_history_json(kHistoryJson), sample_history());
  History dashed = sample_history();
  std::string with_dashes(kHistoryJson);
  // The first match is the device id. Nine characters give way to eleven, yet the record read is
  // the same, and writing it back yields the form without dashes.
  with_dashes.replace(with_dashes.find("123456789"), 9, "123-456-789");
  EXPECT_EQ(deserialize_history_json(with_dashes), dashed);
  EXPECT_EQ(text_of(store::serialize_history_json, deserialize_history_json(with_dashes)), kHistoryJson);

  // Has no braces so that a case can append its own members. It leaves out commentPending, the
  // account fields, disconnectedAt and durationSeconds, which have defaults, and comment, which is
  // required.
  const std::string base =
      R"("historyId":"H","deviceId":"123456789","connectedAt":"2026-01-02T03:04:05Z","direction":"INCOMING",)"
      R"("status":"active","disconnectReason":"")";
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: read
  };
  // In an array, a missing optional value takes its default and the error names the position,
  // counted from zero, of the first required one that is missing. With three elements given,
  // accountName and accountEmail at positions 3 and 4 default, but connectedAt at position 5
  // cannot, hence length 5 and not 3.
  const Case cases[] = {
      {"defaults", "{" + base + R"(,"comment":"ok"})", ""},
      {"extra key", "{" + base + R"(,"comment":"ok","deviceName":{"a":[1,null]}})", ""},
      {"no comment", "{" + base + "}", "missing field `comment`"},
      {"repeated", "{" + base + R"(,"comment":"","comment":""})", "duplicate field `comment`"},
      {"three elements", R"([true,"H","123456789"])", "invalid length 5, expected struct History with 12 elements"},
  };
  for (const auto& c : cases) {
    const std::string message = error_message_of([&] { deserialize_history_json(c.json); });
    if (c.error.empty()) {
      EXPECT_EQ(message, "") << c.name;
    } else {
      EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
    }
  }
  // Enum names are matched exactly, so neither of these spellings is taken for a known value.
  for (const std::string_view bad : {R"("direction":"outgoing")", R"("status":"Completed")"}) {
    std::string json(kHistoryJson);
    // The key is cut out up to and including the colon, and the replacement runs from it to the
    // next comma. That works because neither of the old values, INCOMING and active, contains a
    // comma.
    const std::string key(bad.substr(0, bad.find(':') + 1));
    const auto at = json.find(key);
    json.replace(at, json.find(',', at) - at, bad);
    EXPECT_NE(error_message_of([&] { deserialize_history_json(json); }).find("unknown variant"), std::string::npos) << bad;
  }
  const History d = deserialize_history_json("{" + base + R"(,"comment":"ok"})");
  EXPECT_FALSE(d.comment_pending);
  EXPECT_EQ(d.account_name, "");
  EXPECT_EQ(d.disconnected_at, std::nullopt);
  // The same record as the array of its twelve values.
  const std::string array =
      R"([true,"H","123456789","Ann","ann@example.org","2026-01-02T03:04:05Z",null,null,"ok","INCOMING","active",""])";
  EXPECT_EQ(deserialize_history_json(array), sample_history());
}

TEST(LauncherRecords, ConnectionStatusAndAccount) {
  const ConnectionStatus minimal = deserialize_connection_status(R"({"state":"CONNECTION_REQUESTED","sessionId":"s"})");
  EXPECT_EQ(minimal.session_id, "s");
  EXPECT_FALSE(minimal.relay);
  EXPECT_EQ(minimal.direct, std::nullopt);
  EXPECT_EQ(minimal.access_key, "");
  const std::string written = text_of(serialize_connection_status, minimal);
  EXPECT_NE(written.find(R"("direct":null)"), std::string::npos);
  EXPECT_EQ(deserialize_connection_status(written), minimal);
  EXPECT_NE(error_message_of([] { deserialize_connection_status(R"(["p",null])"); })
                .find("expected struct ConnectionStatus with 9 elements"),
            std::string::npos);

  const AccountUser u{"i", "n", "e", "p"};
  EXPECT_EQ(deserialize_account_user(R"(["i","n","e","p"])"), u);
  // Key order is free, an unknown key such as x is skipped, and white space around the value is
  // allowed.
  EXPECT_EQ(deserialize_account_user(R"( {"provider":"p","email":"e","x":1,"name":"n","id":"i"} )"), u);
  EXPECT_NE(error_message_of([] { deserialize_account_user(R"({"id":"i","name":"n","email":"e"})"); })
                .find("missing field `provider`"),
            std::string::npos);
  EXPECT_NE(error_message_of([] { deserialize_account_user(R"(["i","n"])"); })
                .find("invalid length 2, expected struct AccountUser with 4 elements"),
            std::string::npos);
  EXPECT_NE(error_message_of([] { deserialize_account_user(R"({"id":"i","name":"n","email":"e","provider":"p"} x)"); }),
            "");
}

TEST(LauncherRecords, RouteRecords) {
  EXPECT_EQ(deserialize_relay_credentials_json(" \t\r\n null"), std::nullopt);
  EXPECT_EQ(deserialize_direct_offer_json("null "), std::nullopt);
  EXPECT_EQ(deserialize_direct_offer_json(R"([["10.0.0.5:5000","[2001:db8::1]:5000"],")" + std::string(64, 'a') + R"("])"),
            sample_offer());
  EXPECT_EQ(deserialize_direct_offer_json(R"({"proof":"","endpoints":[]})"), DirectOffer{});  // contents unchecked
  EXPECT_EQ(deserialize_relay_credentials_json(
                R"({"role":"host","x":[{}],"session_id":"s1","token":"tok","url":"wss://sig.example:8443/api/connections/tunnel"})"),
            sample_relay());
  struct Bad {
    std::string json;
    std::string error;
  };
  const Bad bad[] = {
      {R"({"url":"u","token":"t","session_id":"s"})", "missing field `role`"},
      {R"(["u","t"])", "invalid length 2, expected struct RelayCredentials with 4 elements"},
      {R"({"endpoints":["a",1],"proof":"p"})", "invalid type"},
      {R"({"endpoints":"a","proof":"p"})", "invalid type"},
      {R"([["a"]])", "invalid length 1, expected struct DirectOffer with 2 elements"},
      {R"(["u","t","s","r","extra"])", "trailing"},
  };
  for (const auto& b : bad) {
    // The reader is picked from the text itself: a row with the word endpoints or a doubled
    // opening bracket goes to the offer reader, the rest to the credentials reader. So [["a"]] is
    // an offer and ["u","t"] credentials, and a new row has to fit this rule.
    const bool relay = b.json.find("endpoints") == std::string::npos && b.json.find("[[") == std::string::npos;
    const std::string message = relay ? error_message_of([&] { deserialize_relay_credentials_json(b.json); })
                                      : error_message_of([&] { deserialize_direct_offer_json(b.json); });
    EXPECT_NE(message.find(b.error), std::string::npos) << b.json << ": " << message;
  }
}

TEST(LauncherRecords, WorkerRecordReading) {
  const WorkerRequest minimal =
      deserialize_worker_request(R"({"root":"/d","id":"123456789","endpoint":"e","password":"k"})" "\n");
  EXPECT_EQ(minimal.relay, std::nullopt);
  EXPECT_EQ(minimal.direct, std::nullopt);
  EXPECT_EQ(minimal.certificate, "");
  EXPECT_FALSE(minimal.secure);
  EXPECT_EQ(minimal.session_id, "");
  EXPECT_EQ(minimal.root, "/d");
  // An array that stops after the last required value: the optional tail defaults.
  EXPECT_EQ(deserialize_worker_request(R"([null,null,"",false,"/d","123456789","e","k"])"), minimal);

  const HostRequest host = deserialize_host_request(R"({"password":"","bind":"0.0.0.0:9000"})");
  EXPECT_EQ(host.password, "");  // the worker refuses it, not the reader
  EXPECT_FALSE(host.policy.view_only || host.policy.disable_files);
  EXPECT_EQ(host.recording, std::nullopt);
  EXPECT_EQ(host.tls_directory, std::nullopt);
  EXPECT_EQ(deserialize_host_request(R"({"password":"k","bind":"b","policy":{"disable_files":true,"later":0}})")
                .policy.disable_files,
            true);

  EXPECT_EQ(deserialize_host_ready(R"({"endpoint":"10.0.0.5:5000"})"), (HostReady{"10.0.0.5:5000", std::nullopt}));
  EXPECT_EQ(deserialize_worker_outcome(R"({"history":null,"error":null})"), Outcome{});
  // A missing key and an explicit null mean the same, so an empty object is an outcome with
  // neither history nor error.
  EXPECT_EQ(deserialize_worker_outcome("{}"), Outcome{});
  std::ostringstream stream;
  write_worker_outcome(Outcome{std::nullopt, "boom"}, stream);
  EXPECT_EQ(stream.str(), R"({"history":null,"error":"boom"})");
  // With badbit set the stream discards the output, and the writer must turn that into an
  // exception; otherwise a lost outcome would look like a written one.
  stream.setstate(std::ios::badbit);
  EXPECT_EQ(error_message_of([&] { write_worker_outcome(Outcome{}, stream); }), "Cannot write the session outcome");
  EXPECT_EQ(deserialize_worker_outcome(std::string(R"({"history":)") + std::string(kHistoryJson) + "}").history,
            sample_history());

  struct Bad {
    std::function<void()> read;
    std::string error;
  };
  // The array rows again report the first required position: after null, null and an empty string,
  // secure at position 3 defaults and root at position 4 is missing, hence length 4. An fps of 256
  // is one past what eight bits hold, and narrowing it would give 0. Nested records keep their own
  // rules, so a relay without a token fails the whole request.
  const Bad bad[] = {
      {[] { deserialize_worker_request(R"({"root":"/d","id":"1","endpoint":"e"})"); }, "missing field `password`"},
      {[] { deserialize_worker_request(R"([null,null,""])"); }, "invalid length 4, expected struct WorkerRequest with 11 elements"},
      {[] { deserialize_worker_request(R"("text")"); }, "expected struct WorkerRequest"},
      {[] { deserialize_worker_request(R"({"root":"/d","root":"/e","id":"1","endpoint":"e","password":"k"})"); },
       "duplicate field `root`"},
      {[] { deserialize_worker_request(R"({"root":"/d","id":"1","endpoint":"e","password":"k"} {})"); }, "byte"},
      {[] { deserialize_worker_request(R"({"root":"/d","id":"1","endpoint":"e","password":"k","relay":{"url":"u"}})"); },
       "missing field `token`"},
      {[] { deserialize_host_request(R"({"password":"k"})"); }, "missing field `bind`"},
      {[] { deserialize_host_request(R"([null,null,{}])"); }, "invalid length 4, expected struct HostRequest with 8 elements"},
      {[] { deserialize_host_request(R"({"password":"k","bind":"b","policy":true})"); }, "expected struct HostPolicy"},
      {[] { deserialize_host_request(R"({"password":"k","bind":"b","recording":{"path":"p"}})"); }, "missing field `fps`"},
      {[] { deserialize_host_request(R"({"password":"k","bind":"b","recording":{"path":"p","fps":256}})"); }, "0 to 255"},
      {[] { deserialize_host_ready("[]"); }, "invalid length 0, expected struct HostReady with 2 elements"},
      {[] { deserialize_host_ready("7"); }, "expected struct HostReady"},
      {[] { deserialize_worker_outcome(R"({"history":{},"error":null})"); }, "missing field"},
      {[] { deserialize_worker_outcome(R"({"error":3})"); }, "invalid type"},
  };
  for (const auto& b : bad) {
    const std::string message = error_message_of(b.read);
    EXPECT_NE(message.find(b.error), std::string::npos) << b.error << " in: " << message;
  }
}

TEST(LauncherRecords, ErrorsNeverQuoteTheInput) {
  const std::string secret = "S3cr3t-K3y";
  // The secret sits next to different faults: as a string where a flag is expected, before a raw
  // control character, beside a number where text is expected, and without quotes as a key or a
  // value.
  const std::string texts[] = {
      R"({"root":"/d","id":"1","endpoint":"e","password":")" + secret + R"(","secure":")" + secret + R"("})",
      R"({"root":"/d","id":"1","endpoint":"e","password":")" + secret + "\x01\"}",
      R"({"password":")" + secret + R"(","bind":7})",
      R"({"direct_proof":")" + secret + R"(",)" + secret + "}",
      R"({"endpoint":")" + secret + R"(","direct":{"endpoints":[],"proof":)" + secret + "}}",
  };
  for (const auto& t : texts) {
    std::string message;
    // Each text goes through each codec, so readers it was not written for have to keep the secret
    // out of their messages too.
    for (const auto& c : record_codecs()) {
      message = testing::error_chain_of([&] { c.rewrite(t); });
      EXPECT_EQ(message.find(secret), std::string::npos) << c.name << ": " << message;
    }
  }
}

// Random records of every kind, written and read back.
class RandomRecords {
 public:
  // A fixed seed makes mt19937_64 produce the same numbers on each run, so the texts and numbers
  // of a failing round come up again. The order of the calls decides which record gets which
  // numbers.
  explicit RandomRecords(unsigned seed) : rng_(seed) {}

  // Joins zero to seven pieces. They cover characters that need escapes, 0x7f, which does not, and
  // UTF-8 of two, three and four bytes. Each piece is valid UTF-8 by itself: an invalid byte would
  // be replaced or refused on writing and could not come back equal.
  std::string text() {
    static const std::string_view pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\x1f", "\x7f",
                                              "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "/", "-", "0"};
    std::string s;
    for (int n = below(8); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }
  bool flag() { return below(2) == 1; }
  // Gives 0 to n - 1, both included. n must be at least 1, because for 0 the unsigned n - 1 wraps
  // round to the largest size_t.
  int below(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }
  std::uint64_t u64() { return std::uniform_int_distribution<std::uint64_t>()(rng_); }
  // Seconds stay below 4,000,000,000, which reaches past a signed 32-bit count, and the second
  // argument stays below one billion. These limits are what allows the result to be dereferenced
  // directly.
  store::Timestamp time() {
    return *store::Timestamp::from_unix(static_cast<std::int64_t>(u64() % 4'000'000'000ull),
                                        static_cast<std::uint32_t>(u64() % 1'000'000'000));
  }
  // The first branch gives nine digits without a leading zero: 100,000,000 plus at most
  // 899,999,999 is 999,999,999. The second draws nothing from rng_, so the seed does not decide
  // those ids.
  store::DeviceId id() { return flag() ? parse_device_id(std::to_string(100'000'000 + u64() % 900'000'000)) : store::generate_device_id(); }
  // The caller names T because it cannot be deduced from make. On average half of the calls give
  // no value; make does not run then and draws no random numbers.
  template <typename T, typename F>
  std::optional<T> maybe(F&& make) {
    if (flag()) return std::nullopt;
    return make();
  }

  History history() {
    History h{.device_id = id()};
    h.comment_pending = flag();
    h.history_id = text();
    h.account_name = text();
    h.account_email = text();
    h.connected_at = time();
    h.disconnected_at = maybe<store::Timestamp>([&] { return time(); });
    // Draws from the full 64 bits: many values above 2^53 would come back changed if the JSON
    // number passed through a double.
    h.duration_seconds = maybe<std::uint64_t>([&] { return u64(); });
    h.comment = text();
    // The bounds have to follow the enums: below(2) gives 0 or 1 and below(4) gives 0 to 3, and an
    // enumerator added at the end is not drawn until its bound grows.
    h.direction = static_cast<store::Direction>(below(2));
    h.status = static_cast<store::Status>(below(4));
    h.disconnect_reason = text();
    return h;
  }
  DirectOffer offer() {
    DirectOffer o;
    for (int n = below(5); n > 0; --n) o.endpoints.push_back(text());
    o.proof = text();
    return o;
  }
  RelayCredentials relay() { return {text(), text(), text(), text()}; }
  WorkerRequest worker_request() {
    // Values follow the member order of the struct. Braces evaluate them from left to right, so a
    // given seed fills the same members with the same draws.
    return {maybe<DirectOffer>([&] { return offer(); }), maybe<RelayCredentials>([&] { return relay(); }), text(), flag(),
            std::filesystem::path("/" + text()), text(), text(), text(), text(), text(), text()};
  }
  HostRequest host_request() {
    HostRequest r;
    r.direct_proof = maybe<std::string>([&] { return text(); });
    r.relay = maybe<RelayCredentials>([&] { return relay(); });
    r.policy = {flag(), flag(), flag(), flag(), flag()};
    r.tls_directory = maybe<std::filesystem::path>([&] { return std::filesystem::path(text()); });
    r.bind = text();
    r.password = text();
    r.attended_once = flag();
    r.recording = maybe<host::RecordingConfig>(
        [&] { return host::RecordingConfig{text(), static_cast<std::uint8_t>(below(256))}; });
    return r;
  }
  ConnectionStatus status() {
    return {text(), maybe<DirectOffer>([&] { return offer(); }), flag(), text(), text(), text(), text(), text(), text()};
  }

 private:
  std::mt19937_64 rng_;
};

TEST(LauncherRecords, RandomRecordsRoundTrip) {
  RandomRecords r(29);
  for (int i = 0; i < 300; ++i) {
    const History h = r.history();
    EXPECT_EQ(deserialize_history_json(text_of(store::serialize_history_json, h)), h);
    const WorkerRequest w = r.worker_request();
    const std::string line = serialize_worker_request(w);
    // The newline closes the message; newlines within the texts are escaped and cannot be mistaken
    // for it.
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(deserialize_worker_request(line), w);
    const HostRequest hr = r.host_request();
    EXPECT_EQ(deserialize_host_request(text_of(serialize_host_request, hr)), hr);
    const HostReady ready{r.text(), r.maybe<DirectOffer>([&] { return r.offer(); })};
    EXPECT_EQ(deserialize_host_ready(serialize_host_ready(ready)), ready);
    const Outcome o{r.maybe<History>([&] { return r.history(); }), r.maybe<std::string>([&] { return r.text(); })};
    EXPECT_EQ(deserialize_worker_outcome(text_of(serialize_worker_outcome, o)), o);
    const ConnectionStatus s = r.status();
    EXPECT_EQ(deserialize_connection_status(text_of(serialize_connection_status, s)), s);
    const AccountUser u{r.text(), r.text(), r.text(), r.text()};
    EXPECT_EQ(deserialize_account_user(text_of(serialize_account_user, u)), u);
  }
}

TEST(LauncherRecords, ChildRewritesRecordsAndReportsErrors) {
  // Puts the program first, feeds the input and closes stdin before waiting: a child that reads to
  // the end of its input would otherwise not finish, and wait would block.
  const auto run = [](std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), LAUNCHER_CHILD_BINARY);
    testing::ChildProcess child(args, true);
    child.write_stdin(input);
    child.close_stdin();
    return child.wait();
  };
  const auto ok = run({"record", "history"}, std::string(kHistoryJson) + "\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, kHistoryJson);
  const auto array = run({"record", "direct_offer"}, R"( [["10.0.0.5:5000"],"p"] )");
  EXPECT_EQ(array.out, R"({"endpoints":["10.0.0.5:5000"],"proof":"p"})");
  // root is the first required key in member order, so it is the one named. The failure goes to
  // stderr with status 1, stdout stays empty, and the given password must not appear in the
  // message.
  const auto bad = run({"record", "worker_request"}, R"({"password":"hunter2"})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("missing field `root`"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("hunter2"), std::string::npos);
  // An unknown record kind has a status of its own, which sets it apart from input that fails to
  // read.
  EXPECT_EQ(run({"record", "nothing"}, "{}").status, 2);

  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "config");
  // The file sets two keys. After loading, the id has lost its dashes, absent keys have defaults
  // such as port 9000, and the mode is expected to be ask although the file says accept_listed.
  testing::write_file(dir.path() / "config" / "access-mode.json",
                      R"({"mode":"accept_listed","controllerIds":["123-456-789"]})");
  const auto loaded = run({"access", dir.path().string(), "load"}, "");
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out,
            R"({"mode":"ask","controllerIds":["123456789"],"recordAutoSessions":false,"recordingFps":2,)"
            R"("recordingDirectory":"","listenPort":9000,"hostPolicy":{"view_only":false,"disable_keyboard":false,)"
            R"("disable_mouse":false,"disable_clipboard":false,"disable_files":false},"lockAfterSession":false})"
            "\n");
}

}  // namespace
}  // namespace loomview::launcher
