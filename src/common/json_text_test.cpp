/*
 * Compares the writer's exact output for escapes, ill-formed UTF-8 and one nested record. The
 * string cases also go through parse_json, which holds the writer to what the reader accepts.
 */
#include "common/json_text.h"

#include "common/strict_json.h"

#include <gtest/gtest.h>

namespace loomview {
namespace {

TEST(JsonText, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The explicit length 3 keeps the leading NUL in the view; a plain literal would end there and
  // test an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // What the writer makes, the reader takes back unchanged.
    EXPECT_EQ(parse_json(out).as_string(), c.in);
  }
}

TEST(JsonText, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // After 0xED a well-formed sequence cannot continue with 0xA0, so the surrogate's three bytes
  // are replaced one by one. The literal is split after \xff because b would otherwise be read as
  // another hex digit.
  const Case cases[] = {
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},                                  // cut off at the end
      {"\xe2\x82x", "\"\xEF\xBF\xBDx\""},                            // one maximal subpart
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xc0\xaf\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},           // overlong, then a quote
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Only acceptance is checked, since the replaced bytes cannot come back.
    EXPECT_NO_THROW(parse_json(out));
  }
}

TEST(JsonText, CompactNestedRecordsWithNullForAbsent) {
  // Text already in the string must stay in front, with no comma after it.
  std::string out = "prefix:";
  JsonText w(out);
  const std::optional<std::uint64_t> none;
  // The largest 64-bit unsigned value; through the signed path it would come out as -1.
  const std::optional<std::uint64_t> some = 18446744073709551615u;
  const auto write_u = [](JsonText& t, std::uint64_t v) { t.integer(v); };
  w.begin_object()
      .key("a")
      .integer(-5)
      .key("b")
      .optional(none, write_u)
      .key("c")
      .optional(some, write_u)
      .key("d")
      .begin_array()
      .end_array()
      .key("e")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .string("s")
      .end_array()
      .key("f")
      .raw(R"({"x":1})")
      .key("g")
      .number(0.5)
      .end_object();
  EXPECT_EQ(out, R"(prefix:{"a":-5,"b":null,"c":18446744073709551615,"d":[],"e":[true,null,{},"s"],"f":{"x":1},"g":0.5})");
}

}  // namespace
}  // namespace loomview
