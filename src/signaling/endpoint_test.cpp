/*
 * Pins down which signaling addresses are accepted, what form they are kept in and which error
 * text each refusal carries. The tables compare exact messages, so a reworded error fails here.
 * The later tests follow an address from its source: the LOOMVIEW_SIGNALING_URL variable first,
 * then signaling-url.txt in the folder of the executable path passed in. Text from the variable
 * comes back as it stands and is judged in a separate check, while text from the file is trimmed
 * and judged as it is read.
 */
#include "signaling/endpoint.h"

#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace loomview::signaling {
namespace {

using testing::error_message_of;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kFormRule = "Use an HTTP or HTTPS signaling origin without credentials, path, query, or fragment";
constexpr const char* kReachable = "Use a reachable signaling address";
constexpr const char* kScheme = "LOOMVIEW_SIGNALING_URL must use http://server:port or https://server";

TEST(SignalingOrigin, KeptForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://10.0.0.5/", "https://10.0.0.5"},
      {"HTTPS://10.0.0.5:443//", "https://10.0.0.5"},
      {"http://10.0.0.5:80", "http://10.0.0.5"},
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"  https://Signal.Example:8443/ ", "https://signal.example:8443"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[0:0::1]", "http://[::1]"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080"},
      {"10.0.0.5:9000/", "10.0.0.5:9000"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"Signal.Example", "Signal.Example"},
  };
  for (const auto& [input, kept] : cases) {
    std::string got;
    // An unexpected refusal becomes part of the compared text, so one bad row reports its message
    // and the remaining rows still run.
    try {
      got = validate_signaling_origin(input);
    } catch (const Error& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, kept) << input;
  }
}

// A bare host and port obeys the same refusals as a full URL: no path, no unspecified address. An
// empty "?" or "#" already counts as a query or fragment.
TEST(SignalingOrigin, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://10.0.0.5:0", kReachable},
      {"http://0.0.0.0:8080", kReachable},
      {"0.0.0.0:8080", kReachable},
      {"https://[::]", kReachable},
      {"http://10.0.0.5/api", kFormRule},
      {"http://10.0.0.5?", kFormRule},
      {"http://10.0.0.5#", kFormRule},
      {"http://user@10.0.0.5", kFormRule},
      {"http://:pw@10.0.0.5", kFormRule},
      {"ftp://10.0.0.5", kFormRule},
      {"wss://10.0.0.5", kFormRule},
      {"10.0.0.5:9000/api", kFormRule},
      {"", "empty host"},
      {"  / //  ", "empty host"},
      // A scheme without a host is no bare host "http:" with an empty port.
      {"http://", "empty host"},
      {"https://", "empty host"},
      {"https:// ", "empty host"},
      {"http://10.0.0.5:99999", "invalid port number"},
      {"http://1.2.3.999", "invalid IPv4 address"},
      {"http://[1::2::3]", "invalid IPv6 address"},
      {"http://a b", "invalid domain character"},
      {"http://xn--a.example", "invalid international domain name"},
  };
  for (const auto& [input, text] : cases) {
    // The init-capture gives the lambda a plain reference; before C++20 a structured binding could
    // not be captured directly.
    EXPECT_EQ(error_message_of([&input = input] { validate_signaling_origin(input); }), text) << input;
  }
}

TEST(InstalledEndpoint, EnvironmentValueRules) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "LOOMVIEW_SIGNALING_URL is not configured"},
      {"", "LOOMVIEW_SIGNALING_URL is empty"},
      {" \t ", "LOOMVIEW_SIGNALING_URL is empty"},
      {"127.0.0.1:8080", kScheme},
      {"HTTP://10.0.0.5", kScheme},
      {"https://10.0.0.5/x", kFormRule},
      {" https://10.0.0.5 ", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://", "empty host"},
      {"https://", "empty host"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(error_message_of([&value = value] { validate_installed_endpoint(value); }), text)
        << value.value_or("(absent)");
  }
}

TEST(InstalledEndpoint, EnvironmentWinsAndIsReturnedUnchanged) {
  TempDir dir;
  testing::write_file(dir / "signaling-url.txt", "https://from-file.example");
  const auto exe = dir / "loomview";
  {
    ScopedEnv env("LOOMVIEW_SIGNALING_URL", " https://10.0.0.5/ ");
    // The spaces and the slash survive, since the variable's text is handed on without trimming or
    // checking.
    EXPECT_EQ(resolve_signaling_origin(exe), " https://10.0.0.5/ ");
  }
  {
    // An empty value counts as set: the file is not read.
    ScopedEnv env("LOOMVIEW_SIGNALING_URL", "");
    EXPECT_EQ(resolve_signaling_origin(exe), "");
    EXPECT_EQ(error_message_of([] { check_signaling_endpoint(); }), "LOOMVIEW_SIGNALING_URL is empty");
  }
  {
    ScopedEnv env("LOOMVIEW_SIGNALING_URL", "https://\xff");
    EXPECT_EQ(error_message_of([&] { resolve_signaling_origin(exe); }), "Invalid signaling URL encoding");
  }
  // With the variable absent, not merely empty, the file written at the start is finally read.
  ScopedEnv env("LOOMVIEW_SIGNALING_URL", std::nullopt);
  EXPECT_EQ(resolve_signaling_origin(exe), "https://from-file.example");
}

TEST(InstalledEndpoint, FileBesideTheExecutable) {
  ScopedEnv env("LOOMVIEW_SIGNALING_URL", std::nullopt);
  TempDir dir;
  const auto exe = dir / "loomview";
  const auto file = dir / "signaling-url.txt";
  // No file has been written yet; a missing one is an absent endpoint, not an error.
  EXPECT_EQ(resolve_signaling_origin(exe), std::nullopt);

  const std::string origin = "https://10.0.0.5";
  struct Case {
    std::string contents;
    std::string result;  // the text, or "error: " and the message
  };
  // The origin is 16 bytes long, so 4080 spaces make exactly 4096 bytes, which pass, and one more
  // space is refused although trimming would remove it. Byte order marks are stripped along with
  // the white space around them. Messages name the variable even when the text came from the file.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + origin + "\r\n", origin},
      {" \xEF\xBB\xBF\xEF\xBB\xBF " + origin + "\n", origin},
      {origin + std::string(4096 - origin.size(), ' '), origin},
      {origin + std::string(4097 - origin.size(), ' '), "error: Installed signaling endpoint is too large"},
      {"10.0.0.5:9000", std::string("error: ") + kScheme},
      {"", "error: LOOMVIEW_SIGNALING_URL is empty"},
      {"https://10.0.0.5\xff", "error: stream did not contain valid UTF-8"},
      {"http://0.0.0.0:1", std::string("error: ") + kReachable},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.contents);
    std::string got;
    try {
      got = resolve_signaling_origin(exe).value_or("(absent)");
    } catch (const Error& e) {
      got = std::string("error: ") + e.what();
    }
    // Reports the size instead of the contents, which may be thousands of spaces or invalid UTF-8.
    EXPECT_EQ(got, c.result) << c.contents.size() << " bytes";
  }

  // A directory under the file's name exists but cannot be read as a file, which must be an error
  // and not count as absent. The file has to go first to free the name.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(error_message_of([&] { resolve_signaling_origin(exe); }), "Cannot read installed signaling endpoint");
}

TEST(InstalledEndpoint, CheckWithoutAnyEndpoint) {
  ScopedEnv env("LOOMVIEW_SIGNALING_URL", std::nullopt);
  // The test program's own folder holds no signaling-url.txt.
  EXPECT_EQ(error_message_of([] { check_signaling_endpoint(); }), "LOOMVIEW_SIGNALING_URL is not configured");
}

}  // namespace
}  // namespace loomview::signaling
