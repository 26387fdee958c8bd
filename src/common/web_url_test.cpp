/*
 * Checks URL parsing, form encoding and the two combined, mostly through tables of input and
 * expected text. Accepted URLs are parsed, written back and parsed again; refused ones are matched
 * by the text of the thrown Error. The form tests read and write pairs directly, then send awkward
 * values through form_value, the URL parser and the pair parser in turn. The tests share no state,
 * so a new case is usually one more row.
 */
#include "common/web_url.h"

#include "common/error.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

namespace loomview {
namespace {

using testing::error_message_of;

// Each expected text must also be a fixed point: parsed and written again, it stays the same. In
// IPv4 rows the last number fills the bytes left over, so "0x7f.1" is 127 followed by 0.0.1, and
// 2130706433 is 127 * 2^24 + 1. Of two equally long zero runs in an IPv6 host, the first is
// shortened.
TEST(WebUrl, SerialisesAsBrowsersDo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://0x7f.1", "http://127.0.0.1/"},
      {"http://0177.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://127.1.", "http://127.0.0.1/"},
      {"http://[0:0::1]", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]:81", "http://[2001:db8::1:0:0:1]:81/"},
      {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.Example", "https://xn--bcher-kva.example/"},
      {"http://faß.de", "http://xn--fa-hia.de/"},
      {"http://xn--bcher-kva.example", "http://xn--bcher-kva.example/"},
      {"HTTPS://Example.COM:443//", "https://example.com//"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"wss://h:443/t", "wss://h/t"},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"  http://h/\tx\ny  ", "http://h/xy"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/?'", "http://h/?%27"},
      {"sc://h/?'", "sc://h/?'"},
      {"http://h?", "http://h/?"},
      {"http://h#", "http://h/#"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"sc:/.//p", "sc:/.//p"},
      {"file:///C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"http://%41.com", "http://a.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http:///x", "http://x/"},
  };
  for (const auto& [input, expected] : cases) {
    std::string got;
    // A refusal becomes text too, so the row fails with the parser's reason and the loop goes on.
    try {
      got = parse_web_url(input).serialize();
    } catch (const Error& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, expected) << input;
    if (got == expected) EXPECT_EQ(parse_web_url(expected).serialize(), expected) << "reparse " << expected;
  }
}

TEST(WebUrl, RefusesWithTheParserText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://a b", "invalid domain character"},
      {"http://a%20b", "invalid domain character"},
      {"http://a<b", "invalid domain character"},
      {"http://a%zz", "invalid domain character"},
      {"http://", "empty host"},
      {"http:///", "empty host"},
      {"http://u@/", "empty host"},
      {"http://:80", "empty host"},
      {"http://h:65536", "invalid port number"},
      {"http://h:8a", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://0x100000000", "invalid IPv4 address"},
      {"http://09.1", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"http://[::1.2.3.04]", "invalid IPv6 address"},
      {"http://[g::]", "invalid IPv6 address"},
      {"http://xn--a.example", "invalid international domain name"},
      {"http://%C2%AD/", "invalid international domain name"},
      {"http://\xff\xfe/", "invalid international domain name"},
      {"127.0.0.1:8080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"sc://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message_of([&] { parse_web_url(c.first); }), c.second) << c.first;
  }
}

TEST(WebUrl, ReportsHostKindAndParts) {
  const auto v4 = parse_web_url("http://0.0.0.0:8080/");
  EXPECT_EQ(v4.host_kind, UrlHostKind::ipv4);
  EXPECT_EQ(v4.port, 8080);
  const auto v6 = parse_web_url("https://[::]");
  EXPECT_EQ(v6.host_kind, UrlHostKind::ipv6);
  EXPECT_EQ(*v6.host, "[::]");
  EXPECT_FALSE(v6.port);
  const auto full = parse_web_url("http://user:pw@h.example:81/p?q#f");
  EXPECT_EQ(full.username, "user");
  EXPECT_EQ(full.password, "pw");
  EXPECT_EQ(full.path_text(), "/p");
  EXPECT_EQ(full.query, "q");
  EXPECT_EQ(full.fragment, "f");
  EXPECT_EQ(parse_web_url("http://h").path_text(), "/");
}

TEST(FormPairs, ReadAndWriteAsFormsDo) {
  // Splitting comes before decoding, so %26 and %3D end up as a literal "&" and "=" inside b's
  // value. Only the first "=" separates, which leaves "x=y" for f.
  const auto pairs = parse_form_pairs("a=1+2&&b=%26x%3D&c&=v&d=%zz&e=%FF&f=x=y");
  const FormPairs expected = {{"a", "1 2"}, {"b", "&x="}, {"c", ""}, {"", "v"},
                              {"d", "%zz"}, {"e", "\xEF\xBF\xBD"}, {"f", "x=y"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(serialize_form_pairs({{"a b", "c+d&e=f"}, {"é", "*-._~"}}), "a+b=c%2Bd%26e%3Df&%C3%A9=*-._%7E");
  EXPECT_TRUE(parse_form_pairs("").empty());
}

// A value passed through form_value reads back as itself, however it was built.
TEST(FormPairs, FormValueCannotAddOrChangeParameters) {
  for (const std::string value : {"plain-Value_1.*", "a&admin=1", "x=y", "1+1", "50%25", "h#frag", "sp ace", "é\n"}) {
    // The text meets the URL parser first, where a raw "#" would end the query and a raw newline
    // would be dropped, so both have to arrive escaped.
    const auto url = parse_web_url("http://h/p?token=" + form_value(value) + "&next=2");
    const auto pairs = parse_form_pairs(*url.query);
    // Ends the test on a wrong count, since the lines below index both pairs.
    ASSERT_EQ(pairs.size(), 2u) << value;
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"token", value}));
    EXPECT_EQ(pairs[1].first, "next");
  }
  EXPECT_EQ(form_value("abcXYZ019*-._"), "abcXYZ019*-._");
}

}  // namespace
}  // namespace loomview
