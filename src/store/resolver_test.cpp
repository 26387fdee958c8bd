/*
 * Checks endpoint parsing on its own, then the whole lookup through files written to a temporary
 * folder. Both tests turn a result or a thrown Error into one string, so success and failure are
 * compared alike. The lookup test rewrites the same file between steps, and since each call reads
 * it afresh, every expectation applies to the latest write.
 */
#include "store/resolver.h"

#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace loomview::store {
namespace {

using testing::TempDir;
using testing::write_file;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The endpoints text is spliced in raw between the braces, so callers supply the quotes, colons
// and commas themselves and can also build bad entries.
std::string mapping(const std::string& endpoints, int version = 1) {
  return R"({"schemaVersion":)" + std::to_string(version) + R"(,"endpoints":{)" + endpoints + "}}";
}

// The "ok " prefix keeps a returned endpoint from being mistaken for an error message; a failure
// gives the message followed by its causes, joined with ": ".
std::string chain_of(const std::filesystem::path& file, const DeviceId& id) {
  try {
    return "ok " + load_resolver_config(file, id);
  } catch (const Error& e) {
    return e.chain();
  }
}

TEST(Resolver, EndpointForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[0:0::1]:80", "[::1]:80"},
      {"[::FFFF:127.0.0.1]:7", "[::ffff:127.0.0.1]:7"},
      {"[::1]:00080", "[::1]:80"},
      {"localhost:9000", std::string(kResolverBadEndpoint) + ": invalid IPv4 address"},
      {"::1:9000", std::string(kResolverBadEndpoint) + ": invalid IPv4 address"},
      {"[1.2.3.4]:80", std::string(kResolverBadEndpoint) + ": invalid IPv6 address"},
      {"[fe80::1%1]:80", std::string(kResolverBadEndpoint) + ": IPv6 zone indices are not accepted"},
      {"[::1]80", std::string(kResolverBadEndpoint) + ": invalid socket address syntax"},
      {"127.0.0.1", std::string(kResolverBadEndpoint) + ": invalid socket address syntax"},
      {"127.0.0.1:65536", std::string(kResolverBadEndpoint) + ": invalid port"},
      {"127.0.0.1:+80", std::string(kResolverBadEndpoint) + ": invalid port"},
      {" 127.0.0.1:80", std::string(kResolverBadEndpoint) + ": invalid IPv4 address"},
      {"127.0.0.1:80 ", std::string(kResolverBadEndpoint) + ": invalid port"},
      {"0.0.0.0:9000", std::string(kResolverUnreachable)},
      {"[::]:9000", std::string(kResolverUnreachable)},
      {"127.0.0.1:0", std::string(kResolverUnreachable)},
  };
  for (const auto& [text, expected] : cases) {
    std::string got;
    try {
      got = parse_development_endpoint(text);
    } catch (const Error& e) {
      got = e.chain();
    }
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(Resolver, FileLookups) {
  TempDir dir;
  const auto file = dir / "resolver.json";
  const DeviceId id = generate_device_id();
  const DeviceId other = generate_device_id();
  // Lower case with dashes gives the same ID a second spelling, so the file below holds two
  // different JSON keys that parse to one DeviceId.
  const std::string dashed = lower(format_device_id(id));

  EXPECT_EQ(chain_of(file, id).rfind(std::string(kResolverCannotOpen) + ": ", 0), 0u) << chain_of(file, id);

  // Keys in any form of the parser; the later of two keys that normalise alike wins.
  write_file(file, mapping("\"" + dashed + "\":\"127.0.0.1:1\",\"" + id.text() + "\":\"[0:0::1]:80\""));
  EXPECT_EQ(chain_of(file, id), "ok [::1]:80");
  EXPECT_EQ(chain_of(file, other), kResolverUnknownDevice);
  EXPECT_EQ(chain_of(file, parse_device_id(std::string_view("123456789"))), kResolverUnknownDevice);

  // The record may also be an array, with its values taken in the order of kMappingKeys: 1 is the
  // schema version and the object holds the endpoints.
  write_file(file, "[1,{\"123-456-789\":\"127.0.0.1:5\"}]");
  EXPECT_EQ(chain_of(file, parse_device_id(std::string_view("123456789"))), "ok 127.0.0.1:5");

  // The version is checked before the lookup, after the whole file has been read.
  write_file(file, mapping("\"" + id.text() + "\":\"127.0.0.1:1\"", 2));
  EXPECT_EQ(chain_of(file, id), kResolverUnsupportedSchema);

  // The reader's own errors come back unchanged: one bad key spoils every lookup.
  const std::vector<std::string> unreadable = {
      mapping("\"" + id.text() + "\":\"127.0.0.1:1\",\"not-an-id\":\"127.0.0.1:2\""),
      mapping("\"" + id.text() + "\":5"),
      R"({"schemaVersion":1,"endpoints":{},"extra":1})",
      R"({"schemaVersion":1,"schemaVersion":1,"endpoints":{}})",
      R"({"endpoints":{}})",
      R"({"schemaVersion":-1,"endpoints":{}})",
      "",
  };
  for (const auto& text : unreadable) {
    write_file(file, text);
    const std::string got = chain_of(file, id);
    // The exact wording is left open. What matters is that the lookup fails, and that the failure
    // is reported neither as an unopened file nor as an unknown device.
    EXPECT_FALSE(got.starts_with("ok")) << text;
    EXPECT_FALSE(got.starts_with(kResolverCannotOpen)) << text << " -> " << got;
    EXPECT_NE(got, kResolverUnknownDevice) << text;
  }

  // 1 MiB exactly is read; one byte more is refused before parsing.
  std::string body = mapping("\"" + id.text() + "\":\"127.0.0.1:9\"");
  // Trailing spaces are legal JSON white space, so the padding changes the size and nothing else.
  body.append(kResolverMaxBytes - body.size(), ' ');
  write_file(file, body);
  EXPECT_EQ(chain_of(file, id), "ok 127.0.0.1:9");
  write_file(file, body + " ");
  EXPECT_EQ(chain_of(file, id), kResolverTooLarge);
}

}  // namespace
}  // namespace loomview::store
