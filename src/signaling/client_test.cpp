/*
 * Exercises the stored sign-in from outside: a test prepares the config file, the settings or the
 * key file in a fresh directory, opens a client, and then checks both the client and what was
 * written back. Reopening is the usual proof of persistence, since a second open has to read the
 * state from disk again. Refused inputs are also checked for side effects, so a failed open must
 * leave the file as it was. The fixture unsets the endpoint variable and redirects the key folder,
 * which keeps the surrounding environment out of the results.
 */
#include "signaling/client.h"

#include "platform/protected_data.h"
#include "signaling/client_test_fixture.h"
#include "store/local_database.h"
#include "tests/support/error_of.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace loomview::signaling {
namespace {

namespace fs = std::filesystem;
using testing::error_message_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// 64 characters, all of them hexadecimal digits, so this token also passes is_hex_token; a test
// that expects a replacement must compare against this value as well.
const std::string kPlainToken = std::string(32, 'a') + std::string(32, 'b');
// The keys stand in ascending order because the stored user is compared with the dump of a parsed
// nlohmann::json, which sorts object keys.
const std::string kUser = R"({"email":"ann@example.test","id":"u1","name":"Ann","provider":"email"})";

std::optional<std::string> setting(const fs::path& data, std::string_view key) {
  return store::get_setting(store::new_local_store(data), key);
}

void set_setting(const fs::path& data, const std::string& key, const std::string& value) {
  // The settings call takes a span of pairs, so one local pair is passed as a span of length 1.
  const std::pair<std::string, std::string> pair{key, value};
  store::set_settings(store::new_local_store(data), std::span(&pair, 1));
}

// regex_match has to cover the whole string, so 63 or 65 digits fail, as does an upper-case digit.
bool is_hex_token(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

// Covers the first open from the client through to the file's bytes, its mode and the settings,
// then a second open that must find the same token.
TEST(SignalingClient, FreshDataDirectoryGetsANewSealedSignIn) {
  ClientFixture f;
  set_setting(f.data(), "signaling.address", "10.9.9.9:1");  // not consulted without a stored sign-in
  const SignalingClient c = f.open();
  EXPECT_EQ(c.address, "127.0.0.1:8080");
  EXPECT_TRUE(is_hex_token(c.token));
  EXPECT_EQ(c.auth_session, "");
  EXPECT_FALSE(c.user || c.id || c.update_notice);
  EXPECT_EQ(c.machine_binding, "linux:0123456789abcdef0123456789abcdef");

  // The raw text is matched instead of parsed JSON, so the key order and the absence of further
  // keys are checked too. The empty session must also appear as a sealed value, not as an empty
  // string.
  const std::string text = read_file(f.config_file());
  EXPECT_EQ(text.find(c.token), std::string::npos);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"auth_session":"enc1:[A-Za-z0-9+/=]+","id":null,)"
                                                R"("machine_binding":"linux:0123456789abcdef0123456789abcdef",)"
                                                R"("token":"enc1:[A-Za-z0-9+/=]+","user":null\})")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(f.config_file().c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(setting(f.data(), "signaling.address"), "127.0.0.1:8080");
  EXPECT_EQ(setting(f.data(), "account.last_name"), "");
  EXPECT_EQ(setting(f.data(), "account.last_email"), "");

  // An equal token here means the sealed value was opened again, because a token that failed to
  // open would be replaced by a new random one.
  const SignalingClient again = f.open();
  EXPECT_EQ(again.token, c.token);
  EXPECT_EQ(again.address, "127.0.0.1:8080");
}

// Each row is one config file with either a check to run on the opened client or a fragment of the
// expected error. A row gets its own fixture, so settings and keys from one case cannot reach the
// next.
TEST(SignalingClient, StoredSignInsAreReadByTheirRules) {
  struct Case {
    const char* label;
    std::string file;
    std::string error;  // empty: opens
    std::function<void(const SignalingClient&, ClientFixture&)> check;
  };
  // Equals the fixture machine's binding, so rows that include it count as written on this machine
  // and keep their credentials.
  const std::string bound = R"("machine_binding":"linux:0123456789abcdef0123456789abcdef")";
  const std::vector<Case> cases = {
      {"plain token and sign-in",
       R"({"auth_session":"sess","id":"123 456-789","token":")" + kPlainToken + R"(","user":)" + kUser + "," + bound + "}",
       "",
       [](const SignalingClient& c, ClientFixture& f) {
         EXPECT_EQ(c.token, kPlainToken);
         EXPECT_EQ(c.auth_session, "sess");
         // The separators are dropped on reading: "123 456-789" becomes "123456789", and the file
         // is rewritten in that form.
         EXPECT_EQ(c.id->text(), "123456789");
         EXPECT_EQ(c.user->provider, "email");
         const auto stored = f.stored();
         EXPECT_TRUE(platform::is_sealed(stored["token"].get<std::string>()));
         EXPECT_EQ(stored["id"], "123456789");
         EXPECT_EQ(stored["user"].dump(), kUser);
       }},
      {"other machine",
       R"({"address":"10.0.0.5:9000","auth_session":"sess","id":"123456789","last_account_name":"Old","token":")" +
           kPlainToken + R"(","user":)" + kUser + R"(,"machine_binding":"linux:elsewhere"})",
       "",
       [&](const SignalingClient& c, ClientFixture& f) {
         // Needed beside the hexadecimal check, which the old plain token would pass. A foreign
         // binding drops the token, session, user and ID, while the address and last account name
         // survive.
         EXPECT_NE(c.token, kPlainToken);
         EXPECT_TRUE(is_hex_token(c.token));
         EXPECT_EQ(c.auth_session, "");
         EXPECT_FALSE(c.user || c.id);
         EXPECT_EQ(c.address, "10.0.0.5:9000");
         EXPECT_EQ(c.last_account_name, "Old");
         EXPECT_EQ(f.stored()["machine_binding"], f.binding());
       }},
      {"empty binding", R"({"auth_session":"sess","token":")" + kPlainToken + R"(","user":)" + kUser + "}", "",
       [](const SignalingClient& c, ClientFixture& f) {
         // A file without a binding is adopted: the credentials stay and this machine's binding is
         // filled in.
         EXPECT_EQ(c.token, kPlainToken);
         EXPECT_EQ(c.auth_session, "sess");
         EXPECT_TRUE(c.user);
         EXPECT_EQ(c.machine_binding, f.binding());
       }},
      {"empty token", R"({"auth_session":"sess","token":"","user":)" + kUser + "," + bound + "}", "",
       [](const SignalingClient& c, ClientFixture&) {
         // A missing token alone is replaced without signing the user out.
         EXPECT_TRUE(is_hex_token(c.token));
         EXPECT_EQ(c.auth_session, "sess");
         EXPECT_TRUE(c.user);
       }},
      {"older keys dropped",
       R"({"address":"10.0.0.5:9000","last_account_name":"Old","last_account_email":"old@x","unknown":[1,{}]})", "",
       [](const SignalingClient& c, ClientFixture& f) {
         EXPECT_EQ(c.address, "10.0.0.5:9000");
         EXPECT_EQ(c.last_account_email, "old@x");
         // ordered_json keeps the keys in file order, whereas the fixture's stored() would sort
         // them and hide a change of order.
         const auto stored = nlohmann::ordered_json::parse(read_file(f.config_file()));
         std::vector<std::string> keys;
         for (const auto& item : stored.items()) keys.push_back(item.key());
         EXPECT_EQ(keys, (std::vector<std::string>{"auth_session", "id", "machine_binding", "token", "user"}));
       }},
      {"8,191 bytes", "", "", nullptr},
      {"8,192 bytes", "", "Signaling configuration too large", nullptr},
      {"bad id", R"({"id":"12345678"})", "Device ID must contain 26 identity characters and a check character", nullptr},
      {"key twice", R"({"token":"a","token":"b"})", "duplicate field `token`", nullptr},
      {"null text", R"({"token":null})", "invalid type: null", nullptr},
      {"user without provider", R"({"user":{"email":"e","id":"u1","name":"n"}})", "missing field `provider`", nullptr},
      {"trailing text", R"({} x)", "syntax error", nullptr},
      {"invalid stored origin", R"({"address":"http://10.0.0.5/api"})",
       "Use an HTTP or HTTPS signaling origin without credentials, path, query, or fragment", nullptr},
  };
  // Taken by value because the two size cases fill in their file text below.
  for (Case c : cases) {
    ClientFixture f;
    if (c.file.empty()) {
      const std::string head = R"({"address":"10.0.0.5:9000","pad":")";
      // The label selects the size, so changing the text "8,191 bytes" would turn that row into
      // the 8,192-byte case. The head is 34 bytes and the closing quote and brace are 2, which
      // makes 8,155 bytes of padding for 8,191 in total.
      const std::size_t size = std::string(c.label) == "8,191 bytes" ? 8191 : 8192;
      c.file = head + std::string(size - head.size() - 2, 'p') + "\"}";
    }
    fs::create_directories(f.config_file().parent_path());
    write_file(f.config_file(), c.file);
    if (c.error.empty()) {
      const SignalingClient client = f.open();
      if (c.check) c.check(client, f);
    } else {
      const std::string message = error_message_of([&] { f.open(); });
      // Searches for a fragment, so the message may carry further text such as a position.
      EXPECT_NE(message.find(c.error), std::string::npos) << c.label << ": " << message;
      EXPECT_EQ(read_file(f.config_file()), c.file) << c.label << ": a refused file is never rewritten";
    }
  }
}

// Walks through the precedence of the origin sources in one directory, each step building on the
// settings left by the previous one.
TEST(SignalingClient, SettingsAndTheInstalledEndpointChooseTheOrigin) {
  ClientFixture f;
  fs::create_directories(f.config_file().parent_path());
  write_file(f.config_file(), R"({"address":"10.0.0.5:9000","last_account_name":"File name"})");
  set_setting(f.data(), "signaling.address", "");
  set_setting(f.data(), "account.last_name", "");
  SignalingClient c = f.open();
  EXPECT_EQ(c.address, "10.0.0.5:9000") << "an empty setting falls back to the file";
  EXPECT_EQ(c.last_account_name, "") << "an empty last-name setting wins over the file";

  // Normalising lower-cases the scheme and host, drops the default port 443 and strips the
  // trailing slashes.
  set_setting(f.data(), "signaling.address", "HTTPS://Example.TEST:443//");
  EXPECT_EQ(f.open().address, "https://example.test");
  {
    // The variable is set for this block alone; the open inside also stores its origin as the
    // setting, so the override outlasts the variable until the setting is changed.
    ScopedEnv installed("LOOMVIEW_SIGNALING_URL", "http://10.1.1.1:8080/");
    EXPECT_EQ(f.open().address, "http://10.1.1.1:8080");
    EXPECT_EQ(setting(f.data(), "signaling.address"), "http://10.1.1.1:8080");
    set_setting(f.data(), "signaling.address", "ftp://x");
    EXPECT_NE(error_message_of([&] { f.open(); }), "") << "the stored origin is checked before the installed one";
    set_setting(f.data(), "signaling.address", "10.0.0.5:9000");
  }
  EXPECT_EQ(f.open().address, "10.0.0.5:9000");
}

TEST(SignalingClient, CredentialsThatNoLongerOpenSignOut) {
  ClientFixture f;
  SignalingClient c = f.open();
  c.auth_session = "session-1";
  c.user = AccountUser{"u1", "Ann", "ann@example.test", "email"};
  save_sign_in(c);
  EXPECT_EQ(f.open().auth_session, "session-1");

  // Another user's key (or a data directory copied elsewhere): no credential is read back.
  fs::remove(f.key_file());
  // Losing the key is not an error: the open succeeds with a new token and no session, and the
  // user goes with the session.
  const SignalingClient reopened = f.open();
  EXPECT_NE(reopened.token, c.token);
  EXPECT_TRUE(is_hex_token(reopened.token));
  EXPECT_EQ(reopened.auth_session, "");
  EXPECT_FALSE(reopened.user);

  // A sealed empty session still opens: the sign-in without a bearer stays.
  SignalingClient d = f.open();
  d.user = AccountUser{"u2", "Bo", "bo@example.test", "google"};
  save_sign_in(d);
  EXPECT_TRUE(f.open().user);

  const std::string before = read_file(f.config_file());
  // A key of 31 bytes is refused, unlike a missing one. The open fails and leaves both the key and
  // the config file unchanged, so the sealed credentials are not overwritten.
  write_file(f.key_file(), std::string(31, 'k'));
  fs::permissions(f.key_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_message_of([&] { f.open(); }), platform::kInvalidCredentialKey);
  EXPECT_EQ(read_file(f.config_file()), before);
  EXPECT_EQ(read_file(f.key_file()), std::string(31, 'k'));
}

TEST(SignalingClient, OnlyAMissingFileStartsANewSignIn) {
  ClientFixture f;
  fs::create_directories(f.config_file().parent_path());
  // The link names itself, so resolving it fails with something other than "not found". The open
  // must report that and must not replace the link with a new sign-in.
  fs::create_symlink("signaling.json", f.config_file());  // a loop: its metadata cannot be read
  EXPECT_NE(error_message_of([&] { f.open(); }), "");
  EXPECT_TRUE(fs::is_symlink(f.config_file()));

  ClientFixture g;
  // The accepted length runs from 1 to 512 bytes: 0 and 513 are refused before the config
  // directory is created, and 512 passes.
  EXPECT_EQ(error_message_of([&] { load_signaling_config(g.data(), ""); }), kInvalidBinding);
  EXPECT_EQ(error_message_of([&] { load_signaling_config(g.data(), std::string(513, 'b')); }), kInvalidBinding);
  EXPECT_FALSE(fs::exists(g.data() / "config"));
  EXPECT_EQ(load_signaling_config(g.data(), std::string(512, 'b')).machine_binding.size(), 512u);
}

TEST(SignalingClient, ForgettingAndChangingTheAddress) {
  ClientFixture f;
  SignalingClient c = f.open();
  c.auth_session = "s";
  c.user = AccountUser{"u1", "Ann", "ann@example.test", "email"};
  c.id = store::parse_device_id("123456789");
  save_sign_in(c);

  // The name and e-mail are copied to the last account before the user is cleared. The ID stays,
  // as it belongs to the device and not to the account.
  forget_sign_in(c);
  EXPECT_EQ(c.last_account_name, "Ann");
  EXPECT_EQ(c.last_account_email, "ann@example.test");
  EXPECT_EQ(c.auth_session, "");
  EXPECT_FALSE(c.user);
  EXPECT_EQ(c.id->text(), "123456789");
  EXPECT_EQ(setting(f.data(), "account.last_name"), "Ann");

  c.user = AccountUser{"u1", "Ann", "ann@example.test", "email"};
  c.auth_session = "s2";
  // A copy taken before the refused call, to show that port 0 changes neither the address nor the
  // ID in memory.
  const SignalingClient before = c;
  EXPECT_NE(error_message_of([&] { set_signaling_address(c, "http://10.0.0.5:0"); }), "");
  EXPECT_EQ(c.address, before.address);
  EXPECT_EQ(c.id, before.id);
  set_signaling_address(c, "https://10.0.0.5/");
  EXPECT_EQ(c.address, "https://10.0.0.5");
  // A changed origin drops the ID but keeps the session, and the reopened client below confirms
  // that both outcomes reached the disk.
  EXPECT_FALSE(c.id);
  EXPECT_EQ(c.auth_session, "s2");
  const SignalingClient reopened = f.open();
  EXPECT_EQ(reopened.address, "https://10.0.0.5");
  EXPECT_FALSE(reopened.id);
  EXPECT_EQ(reopened.auth_session, "s2");
}

}  // namespace
}  // namespace loomview::signaling
