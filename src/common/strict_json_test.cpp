/*
 * Pins what parse_json accepts and how its results are read into typed values. Text becomes a
 * JsonValue tree whose nodes carry byte offsets; JsonView and JsonRecord then walk that tree,
 * adding a path such as $.items[1].count to what they report. Failures arrive as a thrown Error,
 * so the helpers turn that exception into a kind or a message that can be compared. Messages are
 * compared in full in many cases, so a change of wording, path or offset in the reader shows up
 * here.
 */
#include "common/strict_json.h"

#include "tests/support/error_of.h"

#include <gtest/gtest.h>

#include <array>

namespace loomview {
namespace {

using testing::error_message_of;

// Empty result means the text was accepted. Only Error is caught, so another exception type would
// escape and fail the calling test.
std::optional<JsonErrorKind> kind_of(std::string_view text, JsonParseOptions options = {}) {
  try {
    parse_json(text, options);
  } catch (const Error& e) {
    return e.kind<JsonErrorKind>();
  }
  return std::nullopt;
}

TEST(StrictJson, KeepsMembersInInputOrderWithOffsets) {
  // The raw string begins with a space, which is why the object sits at offset 1 and its first
  // key, counted from the opening quote, at 2. Offsets are byte positions in the whole input, not
  // relative to the parent.
  const JsonValue v = parse_json(R"( {"b": [1, -2, 3.5, "x"], "a": {"k": null}, "c": true} )");
  ASSERT_EQ(v.kind(), JsonValue::Kind::object);
  EXPECT_EQ(v.offset(), 1u);
  const auto& m = v.as_object();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "c");
  EXPECT_EQ(m[0].key_offset, 2u);
  const auto& b = m[0].value.as_array();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].as_uint64(), 1u);
  EXPECT_EQ(b[0].offset(), 8u);
  EXPECT_EQ(b[1].as_int64(), -2);
  // A negative number is located at its minus sign, and the string further down at its opening
  // quote.
  EXPECT_EQ(b[1].offset(), 11u);
  EXPECT_EQ(b[2].as_double(), 3.5);
  EXPECT_EQ(b[2].offset(), 15u);
  EXPECT_EQ(b[3].as_string(), "x");
  EXPECT_EQ(b[3].offset(), 20u);
  EXPECT_EQ(m[1].value.offset(), 31u);
  EXPECT_TRUE(m[1].value.as_object()[0].value.is_null());
  EXPECT_EQ(m[2].value.as_boolean(), true);
  EXPECT_EQ(m[2].value.offset(), 49u);
}

TEST(StrictJson, RepeatedKeysAreKeptForTheReaderToJudge) {
  // The parser keeps both members; the layers above decide. JsonRecord reports a duplicate
  // declared field, while JsonView::map lets the later one win.
  const JsonValue v = parse_json(R"({"a":1,"a":2})");
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.as_object()[1].value.as_uint64(), 2u);
}

TEST(StrictJson, MalformedInputFailsWithoutQuotingIt) {
  struct Case {
    std::string_view text;
    JsonErrorKind kind;
    std::string_view message;
  };
  // An empty message means the wording is left open and the kind and the general checks in the
  // loop are enough. Truncated input is reported at the text's length (18 for the cut-off string),
  // a trailing comma at the comma itself, and 1e400 at its last digit, byte 5.
  const Case cases[] = {
      {"", JsonErrorKind::syntax, "unexpected end of JSON input at byte 0"},
      {R"({"secret":"hunter2)", JsonErrorKind::syntax, "unexpected end of JSON input at byte 18"},
      {"[1,2,]", JsonErrorKind::syntax, "trailing comma at byte 4"},
      {"{\"a\":1 ,\n}", JsonErrorKind::syntax, "trailing comma at byte 7"},
      {"1 2", JsonErrorKind::syntax, ""},
      {R"({"a":tru})", JsonErrorKind::syntax, ""},
      {"{\"a\":\"x\x01y\"}", JsonErrorKind::syntax, ""},
      {"\"\xC3\x28\"", JsonErrorKind::syntax, ""},
      {"[1e400]", JsonErrorKind::syntax, "number out of range at byte 5"},
      {"// c\n1", JsonErrorKind::syntax, ""},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      // Records the failure and goes on, so one wrongly accepted text does not hide the cases
      // after it.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind<JsonErrorKind>(), c.kind) << c.text;
      if (!c.message.empty()) EXPECT_EQ(std::string_view(e.what()), c.message) << c.text;
      // Input may hold secrets, so a message must not echo it: neither the unfinished string value
      // nor the bad literal may appear, but a byte position must.
      EXPECT_EQ(std::string_view(e.what()).find("hunter"), std::string_view::npos);
      EXPECT_EQ(std::string_view(e.what()).find("tru"), std::string_view::npos) << e.what();
      EXPECT_NE(std::string_view(e.what()).find(" at byte "), std::string_view::npos) << e.what();
    }
  }
}

TEST(StrictJson, DepthLimit) {
  // 64 open brackets are the last accepted depth with default options. The 65th bracket is at byte
  // 64, which is the position the message gives.
  const std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(kind_of(ok), std::nullopt);
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(kind_of(deep), JsonErrorKind::too_deep);
  EXPECT_EQ(error_message_of([&] { parse_json(deep); }), "JSON nested deeper than 64 levels at byte 64");
  // With a limit of 1 the outer object is allowed and the object under "a" is already the second
  // level.
  EXPECT_EQ(kind_of(R"({"a":{"b":1}})", {.max_depth = 1}), JsonErrorKind::too_deep);
  // Far deeper than any stack could recurse: refused, not crashed.
  EXPECT_EQ(kind_of(std::string(1'000'000, '[')), JsonErrorKind::too_deep);
}

// The order matters: in the array form elements are matched to these names by position, and the
// unknown-field message lists them in this order.
constexpr std::array<std::string_view, 4> kKeys = {"id", "name", "count", "flag"};

struct Thing {
  std::string id;
  std::optional<std::string> name;
  std::uint32_t count = 0;
  bool flag = false;
};

// Shows the three ways a member can be read. An absent or null name leaves the optional empty, an
// absent flag keeps its default of false, but a null flag is handed to boolean() and refused. The
// missing id or count is an error of the record.
Thing read_thing(const JsonView& v, UnknownKeys unknown = UnknownKeys::skip) {
  JsonRecord r(v, "struct Thing", kKeys, unknown);
  Thing t;
  t.id = r.required("id").string();
  if (auto n = r.optional("name")) t.name = n->string();
  t.count = r.required("count").integer<std::uint32_t>();
  if (auto f = r.defaulted("flag")) t.flag = f->boolean();
  return t;
}

// Runs the parse and the read inside the same lambda, so an error from either step ends up in the
// returned message.
std::string read_error(std::string_view text, UnknownKeys unknown = UnknownKeys::skip) {
  return error_message_of([&] {
    const JsonValue v = parse_json(text);
    read_thing(JsonView(v), unknown);
  });
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // "extra" appears twice without an error: under UnknownKeys::skip, the duplicate check does not
  // apply to undeclared names. The members also come in another order than kKeys.
  const JsonValue v = parse_json(R"({"count":7,"extra":{"deep":[1]},"id":"a","extra":2})");
  const Thing t = read_thing(JsonView(v));
  EXPECT_EQ(t.id, "a");
  EXPECT_EQ(t.name, std::nullopt);
  EXPECT_EQ(t.count, 7u);
  EXPECT_FALSE(t.flag);

  // 4294967295 is the largest 32-bit unsigned value, so this covers the upper edge that the error
  // table exceeds by one.
  const JsonValue a = parse_json(R"(["b",null,4294967295,true])");
  const Thing u = read_thing(JsonView(a));
  EXPECT_EQ(u.id, "b");
  EXPECT_EQ(u.count, 4294967295u);
  EXPECT_TRUE(u.flag);
  // A defaulted member may be missing at the end of the array form.
  EXPECT_FALSE(read_thing(JsonView(parse_json(R"(["b","n",1])"))).flag);
}

TEST(JsonRecord, ErrorsNameDeclaredMembersAndPlaces) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The byte shows what is being blamed: the whole record for a missing field (0), the second key
  // for a duplicate (20), and the value itself for a wrong type or range (18). The path stays at $
  // for the first two because no member value is being read.
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `count` at $ (byte 0)"},
      {R"({"id":"a","count":1,"id":"b"})", "duplicate field `id` at $ (byte 20)"},
      {R"({"id":"a","count":-1})", "integer out of range, expected 0 to 4294967295 at $.count (byte 18)"},
      {R"({"id":"a","count":4294967296})", "integer out of range, expected 0 to 4294967295 at $.count (byte 18)"},
      {R"({"id":"a","count":1.5})", "invalid type: a floating-point number, expected an integer from 0 to 4294967295 at $.count (byte 18)"},
      {R"({"id":null,"count":1})", "invalid type: null, expected a string at $.id (byte 6)"},
      {R"({"id":"a","count":1,"flag":null})", "invalid type: null, expected a boolean at $.flag (byte 27)"},
      {R"("secret-text")", "invalid type: a string, expected struct Thing at $ (byte 0)"},
      {R"(["a"])", "invalid length 1, expected struct Thing with 4 elements at $ (byte 0)"},
      {R"(["a",null,1,false,5])", "trailing characters at $[4] (byte 18)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

  // The message lists the declared names and gives the position of the offending key, but leaves
  // out the key's own text.
  EXPECT_EQ(read_error(R"({"id":"a","count":1,"secret-key":1})", UnknownKeys::refuse),
            "unknown field, expected `id`, `name`, `count` or `flag` at $ (byte 20)");
}

TEST(JsonRecord, ObjectOnlyRefusesTheArrayForm) {
  const JsonValue v = parse_json(R"(["a",null,1])");
  // The constructor alone throws here; no member has to be read for the form to be refused.
  EXPECT_EQ(error_message_of([&] { JsonRecord(JsonView(v), "struct Thing", kKeys, UnknownKeys::skip, RecordForms::object_only); }),
            "invalid type: an array, expected struct Thing at $ (byte 0)");
}

TEST(JsonView, ListsPathsAndVariants) {
  const JsonValue v = parse_json(R"({"items":[{"id":"a","count":1},{"id":"b","count":"x"}]})");
  static constexpr std::array<std::string_view, 1> kOuterKeys = {"items"};
  JsonRecord outer(JsonView(v), "struct Outer", kOuterKeys);
  // The element's view carries its index into read_thing, so the inner record extends the path to
  // $.items[1].count. Byte 49 is the opening quote of "x".
  EXPECT_EQ(error_message_of([&] { outer.required("items").list([](const JsonView& e) { return read_thing(e); }); }),
            "invalid type: a string, expected an integer from 0 to 4294967295 at $.items[1].count (byte 49)");

  constexpr std::array<std::string_view, 2> kNames = {"OUTGOING", "INCOMING"};
  struct Case {
    std::string_view text;
    std::optional<std::size_t> index;
    std::string_view message;
  };
  // A case with an index must succeed and its message is unused; without one the message must
  // match. A variant is either a plain string or an object with the name as key and null as
  // payload, and names are case-sensitive. A wrong name in object form is located at the key (byte
  // 1), a wrong payload at the payload (byte 12).
  const Case cases[] = {
      {R"("INCOMING")", 1, ""},
      {R"({"INCOMING":null})", 1, ""},
      {R"("incoming")", std::nullopt, "unknown variant, expected one of `OUTGOING` or `INCOMING` at $ (byte 0)"},
      {R"({"Incoming":null})", std::nullopt, "unknown variant, expected one of `OUTGOING` or `INCOMING` at $ (byte 1)"},
      {R"({"INCOMING":1})", std::nullopt, "invalid type: an integer, expected unit variant at $ (byte 12)"},
      {R"({})", std::nullopt, "invalid type: an object, expected an enumeration text at $ (byte 0)"},
      {R"(3)", std::nullopt, "invalid type: an integer, expected an enumeration text at $ (byte 0)"},
  };
  for (const auto& c : cases) {
    const JsonValue e = parse_json(c.text);
    if (c.index) {
      EXPECT_EQ(JsonView(e).variant(kNames), *c.index) << c.text;
    } else {
      EXPECT_EQ(error_message_of([&] { JsonView(e).variant(kNames); }), c.message) << c.text;
    }
  }
}

TEST(JsonView, MapKeepsTheLaterOfKeysThatNormaliseAlike) {
  const auto upper = [](std::string_view k) {
    // Thrown without a position; the expected message below shows that map adds the path and the
    // byte of the key.
    if (k.empty()) throw Error("key must not be empty");
    std::string out(k);
    // std::toupper is undefined for negative values, so the char goes through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  const auto text = [](const JsonView& e) { return e.string(); };
  // Three of the four keys become "ABC", and the last in input order, "third", is the one kept.
  const JsonValue v = parse_json(R"({"abc":"first","B":"b","ABC":"second","abc":"third"})");
  const auto m = JsonView(v).map<std::string, std::string>(upper, text);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("ABC"), "third");
  EXPECT_EQ(m.at("B"), "b");

  const JsonValue bad = parse_json(R"({"a":"x","":"y"})");
  // Entries are named by their position in the object, [1] here, so the path does not reveal the
  // key.
  EXPECT_EQ(error_message_of([&] { JsonView(bad, "$.endpoints").map<std::string, std::string>(upper, text); }),
            "key must not be empty at $.endpoints[1] (byte 9)");
  const JsonValue bad_value = parse_json(R"({"a":1})");
  EXPECT_EQ(error_message_of([&] { JsonView(bad_value).map<std::string, std::string>(upper, text); }),
            "invalid type: an integer, expected a string at $[0] (byte 5)");
}

}  // namespace
}  // namespace loomview
