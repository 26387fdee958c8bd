/*
 * Runs one signaling client call per process for tests and prints its answer, mostly as a line of
 * JSON. run_client_call passes the arguments to run, which tries the loops and the presence query
 * first, then the connection calls, then a table of the remaining calls by name. Each call works
 * on a client newly opened from the given directory, so nothing held in memory carries over from
 * one process to the next. Failures travel as exceptions up to run_client_call, which turns them
 * into exit codes.
 */
#include "tests/support/signaling_child/signaling_child_calls.h"

#include "tests/support/signaling_child/signaling_child_connections.h"

#include "common/json_text.h"
#include "signaling/client.h"
#include "signaling/devices.h"
#include "signaling/exchange.h"
#include "signaling/sign_in.h"
#include "signaling/update_notice.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace loomview::testing {
namespace {

using namespace signaling;

// The flush matters most for the loops: a test waits for their first line while the process is
// still running.
void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void write_user(JsonText& w, const std::optional<AccountUser>& user) {
  w.optional(user, [](JsonText& out, const AccountUser& u) { write_account_user(out, u); });
}

// Shows only whether a session is stored, not the session itself. Keys are written in alphabetical
// order, as in the table's answers.
std::string state_of(const SignalingClient& c) {
  std::string out;
  JsonText w(out);
  w.begin_object().key("address").string(c.address).key("id");
  w.optional(c.id, [](JsonText& o, const store::DeviceId& id) { o.string(id.text()); });
  w.key("lastEmail").string(c.last_account_email).key("lastName").string(c.last_account_name);
  w.key("sessionStored").boolean(!c.auth_session.empty()).key("signedIn").boolean(c.signed_in()).key("user");
  write_user(w, c.user);
  w.end_object();
  return out;
}

std::string ok() { return R"({"ok":true})"; }

// The array is written even when ids is empty, so a reader can rely on the key.
std::string id_list(const std::string& key, const std::vector<store::DeviceId>& ids) {
  std::string out;
  JsonText w(out);
  w.begin_object().key(key).begin_array();
  for (const auto& id : ids) w.string(id.text());
  w.end_array().end_object();
  return out;
}

// Checks the range before narrowing: 65535 passes, while 65536 throws where the cast alone would
// have made it 0. Text without a number throws in stoul.
std::uint16_t port_of(const char* text) {
  const unsigned long v = std::stoul(text);
  if (v > 65535) throw Error("port out of range");
  return static_cast<std::uint16_t>(v);
}

using Call = std::function<std::string(SignalingClient&, const std::vector<std::string>&)>;

// Maps a call's name to the exact number of its arguments and its function. The functions index
// their arguments unchecked and rely on run having compared that number, so a new entry must state
// the highest index it uses plus one.
const std::map<std::string, std::pair<std::size_t, Call>>& calls() {
  static const std::map<std::string, std::pair<std::size_t, Call>> table = {
      {"open", {0, [](SignalingClient& c, const auto&) { return state_of(c); }}},
      {"request-otp", {2, [](SignalingClient& c, const auto& a) {
         request_otp(c, a[0], a[1]);
         return ok();
       }}},
      {"verify-otp", {2, [](SignalingClient& c, const auto& a) {
         verify_otp(c, a[0], a[1]);
         return state_of(c);
       }}},
      {"start-social", {1, [](SignalingClient& c, const auto& a) {
         const SocialStart s = start_social_login(c, a[0]);
         std::string out;
         JsonText(out).begin_object().key("flowId").string(s.flow_id).key("url").string(s.url).end_object();
         return out;
       }}},
      {"poll-social", {1, [](SignalingClient& c, const auto& a) {
         // No user means that the sign-in is still incomplete. That is an ordinary answer with
         // "complete" false, not a failure.
         const auto user = poll_social_login(c, a[0]);
         std::string out;
         JsonText w(out);
         w.begin_object().key("complete").boolean(user.has_value()).key("user");
         write_user(w, user);
         w.end_object();
         return out;
       }}},
      {"sign-out", {0, [](SignalingClient& c, const auto&) {
         sign_out(c);
         return state_of(c);
       }}},
      {"revoke", {0, [](SignalingClient& c, const auto&) {
         revoke_sessions(c);
         return state_of(c);
       }}},
      {"forget", {0, [](SignalingClient& c, const auto&) {
         forget_sign_in(c);
         return state_of(c);
       }}},
      {"set-address", {1, [](SignalingClient& c, const auto& a) {
         set_signaling_address(c, a[0]);
         return state_of(c);
       }}},
      {"register", {1, [](SignalingClient& c, const auto& a) {
         const store::DeviceId id = register_device(c, port_of(a[0].c_str()));
         std::string out;
         JsonText(out).begin_object().key("id").string(id.text()).end_object();
         return out;
       }}},
      {"unregister", {0, [](SignalingClient& c, const auto&) {
         unregister_device(c);
         return ok();
       }}},
      {"devices", {0, [](SignalingClient& c, const auto&) {
         std::string out;
         JsonText w(out);
         w.begin_object().key("devices").begin_array();
         for (const auto& d : list_account_devices(c)) {
           w.begin_object().key("id").string(d.id.text()).key("name").string(d.name);
           w.key("online").boolean(d.online).key("registeredAt").string(d.registered_at).end_object();
         }
         w.end_array().end_object();
         return out;
       }}},
      {"resolve", {1, [](SignalingClient& c, const auto& a) {
         const std::string endpoint = resolve_device(c, store::parse_device_id(a[0]));
         std::string out;
         JsonText(out).begin_object().key("endpoint").string(endpoint).end_object();
         return out;
       }}},
      {"check-update", {0, [](SignalingClient& c, const auto&) {
         const ClientUpdate n = check_client_update(c);
         std::string out;
         JsonText(out).begin_object().key("available").boolean(n.available).key("critical").boolean(n.critical)
             .key("downloadUrl").string(n.download_url).key("latest").string(n.latest).key("message").string(n.message)
             .key("minimum").string(n.minimum).key("required").boolean(n.required).end_object();
         return out;
       }}},
  };
  return table;
}

// argc must be at least 3, because the directory and the call's name are read without a check. The
// call's own arguments start at argv[3], so args[0] is the first of them.
int run(int argc, char** argv) {
  const std::filesystem::path dir = argv[1];
  const std::string name = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  init_http_client();
  // Opens the client over and over, so a test can have another process work on the same directory
  // meanwhile. "started" follows the first completed open; a count of 0 prints only the total.
  if (name == "open-loop" && args.size() == 1) {
    const unsigned long count = std::stoul(args[0]);
    for (unsigned long i = 0; i < count; ++i) {
      open_signaling_client(dir);
      if (i == 0) print("started");
    }
    print(R"({"opened":)" + std::to_string(count) + "}");
    return 0;
  }
  // Has no end of its own: it runs until the process is killed or a save throws. The counter gives
  // each save a different name, and "saving" is printed once the first save has completed.
  if (name == "save-loop" && args.empty()) {
    SignalingClient c = open_signaling_client(dir);
    for (unsigned long i = 0;; ++i) {
      c.last_account_name = "Saver " + std::to_string(i);
      save_sign_in(c);
      if (i == 0) print("saving");
    }
  }
  // Kept out of the table because it takes any number of ids, none included. They are parsed
  // before the client is opened, so a malformed one fails first.
  if (name == "presence") {
    std::vector<store::DeviceId> ids;
    for (const auto& a : args) ids.push_back(store::parse_device_id(a));
    SignalingClient c = open_signaling_client(dir);
    print(id_list("online", query_presence(c, ids)));
    return 0;
  }
  if (is_connection_call(name)) {
    SignalingClient c = open_signaling_client(dir);
    const std::optional<std::string> line = run_connection_call(c, name, args);
    // An empty result means that the arguments did not fit the call; failures of the call itself
    // arrive as exceptions.
    if (!line) {
      std::fprintf(stderr, "wrong arguments: %s\n", name.c_str());
      return 2;
    }
    print(*line);
    return 0;
  }
  const auto it = calls().find(name);
  // The name and the argument count are both checked before the client is opened, so a mistyped
  // call exits 2 without touching the directory.
  if (it == calls().end() || it->second.first != args.size()) {
    std::fprintf(stderr, "unknown call or wrong arguments: %s\n", name.c_str());
    return 2;
  }
  SignalingClient c = open_signaling_client(dir);
  print(it->second.second(c, args));
  return 0;
}

}  // namespace

// The exit code tells a test what went wrong without parsing the message: 3 for an expired login,
// 4 for a required update, 1 for other errors, while run itself returns 2 for a wrong call. The
// error chain is printed in each of the exception cases.
int run_client_call(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    const Error error = to_error(std::current_exception());
    std::fprintf(stderr, "%s\n", error.chain().c_str());
    if (is_login_expired(error)) return 3;
    if (is_update_required(error)) return 4;
    return 1;
  }
}

}  // namespace loomview::testing
