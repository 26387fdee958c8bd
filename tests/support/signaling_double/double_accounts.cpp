/*
 * Keeps the accounts, sessions, sign-in flows and devices of the signaling double in memory and
 * answers requests about them. api() serves the client's endpoints and control() the test's own;
 * both return nullopt for a path they do not handle. A verified code or a completed flow creates
 * the account if needed and a session, and a device registration then ties a device token to that
 * session's account. Public methods take mutex_ once, and the private helpers rely on it being
 * held.
 */
#include "tests/support/signaling_double/double_accounts.h"

#include "tests/support/signaling_double/double_body.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace loomview::testing {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Compared with a strict less-than, so a device silent for exactly 90 s is already offline.
constexpr auto kOnlineWindow = std::chrono::seconds(90);
// The identity a flow gets when its page is merely fetched; the complete control supplies its own.
constexpr const char* kSocialEmail = "social@double.test";
constexpr const char* kSocialName = "Social User";

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// UTC to the second; the 20 characters and the terminator fit the buffer.
std::string now_rfc3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Name and provider are those of the first sign-in; account_for leaves an existing account as it
// is.
struct Account {
  std::string id;
  std::string name;
  std::string email;
  std::string provider;
};

// Outlives unregistration with registered set to false, which is how a device token gets its old
// ID back when it registers again.
struct Device {
  std::string id;
  std::string token;
  std::string name;
  std::uint64_t port = 0;
  std::string account_email;  // empty without an account
  std::string platform;
  std::string peer_ip;
  std::string registered_at;
  bool registered = false;
  // Steady-clock time, meaningful only within this process, so it is not part of the saved state.
  Clock::time_point last_seen{};
};

// account_email and session are filled together by complete_flow; until then the flow is pending
// and session is empty.
struct Flow {
  std::string provider;
  std::optional<std::string> account_email;  // set once complete
  std::string session;
};

class DoubleAccounts final : public DoubleDirectory {
 public:
  // origin is kept as a callable and asked only when a social sign-in starts, so the address need
  // not be known at construction. The generator is seeded afresh for each object.
  DoubleAccounts(std::function<std::string()> origin, std::optional<std::string> fixed_otp)
      : origin_(std::move(origin)), fixed_otp_(std::move(fixed_otp)), random_(std::random_device{}()) {}

  std::optional<DoubleReply> api(const DoubleRequest& r) override {
    std::lock_guard lock(mutex_);
    // Runs before the routing, so a request that is then refused still counts as a sign of life
    // from a known device.
    seen(r.device_token);
    const std::string& p = r.path;
    const bool get = r.method == "GET";
    const bool post = r.method == "POST";
    if (p == "/api/auth/otp/request") return post ? otp_request(r) : wrong_method();
    if (p == "/api/auth/otp/verify") return post ? otp_verify(r) : wrong_method();
    if (p == "/api/auth/social/start") return get ? social_start(r) : wrong_method();
    if (p == "/api/auth/social/status") return get ? social_status(r) : wrong_method();
    if (p == "/api/auth/logout") return post ? logout(r) : wrong_method();
    if (p == "/api/auth/sessions/revoke") return post ? revoke(r) : wrong_method();
    if (p == "/api/devices/register") return post ? register_device(r) : wrong_method();
    if (p == "/api/devices/unregister") return post ? unregister_device(r) : wrong_method();
    if (p == "/api/devices/presence") return post ? presence(r) : wrong_method();
    if (p == "/api/devices/account") return get ? account_devices(r) : wrong_method();
    if (p == "/api/devices/resolve") return get ? resolve(r) : wrong_method();
    return std::nullopt;
  }

  // Does not call seen(), so driving the double from a test leaves device presence alone unless
  // the device control is used.
  std::optional<DoubleReply> control(const DoubleRequest& r) override {
    std::lock_guard lock(mutex_);
    const std::string& p = r.path;
    try {
      if (p == "/__double/otp" && r.method == "GET") {
        const auto it = codes_.find(lower_ascii(query_value(r, "email")));
        // A used code stays in the map as an empty string, so both tests are needed to report that
        // no valid code exists.
        if (it == codes_.end() || it->second.empty()) return text_reply(404, "No code");
        return json_reply({{"otp", it->second}});
      }
      if (p == "/__double/social/page" && r.method == "GET") {
        const auto it = flows_.find(query_value(r, "flow"));
        if (it == flows_.end()) return text_reply(404, "Unknown flow");
        // Fetching the page again is harmless: complete_flow ignores a flow that is already
        // complete.
        complete_flow(it->second, kSocialEmail, kSocialName);
        return text_reply(200, "{\"signedIn\":true}");
      }
      if (p == "/__double/social/complete" && r.method == "POST") {
        const auto it = flows_.find(r.body.at("flowId").get<std::string>());
        if (it == flows_.end()) return text_reply(404, "Unknown flow");
        complete_flow(it->second, r.body.at("email").get<std::string>(), r.body.at("name").get<std::string>());
        return json_reply(Json::object());
      }
      if (p == "/__double/revoke" && r.method == "POST") {
        // An e-mail without sessions gets the same empty-object reply.
        drop_sessions_of(lower_ascii(r.body.at("email").get<std::string>()));
        return json_reply(Json::object());
      }
      if (p == "/__double/device" && r.method == "POST") {
        Device* d = device_by_id(r.body.at("id").get<std::string>());
        if (d == nullptr) return text_reply(404, "Unknown device");
        // Online restarts the 90 s window but does not register the device. Offline lasts only
        // until the device's next API request, when seen() renews the time.
        d->last_seen = r.body.at("online").get<bool>() ? Clock::now() : Clock::time_point{};
        return json_reply(Json::object());
      }
    } catch (const std::exception& e) {
      // Missing keys and values of the wrong type make the JSON library throw in the branches
      // above; the caller gets its message with status 400.
      return text_reply(400, e.what());
    }
    return std::nullopt;
  }

  // Logout and revocation erase the entry, so a session is known exactly as long as it is in the
  // map.
  bool knows_session(const std::string& session) const override {
    std::lock_guard lock(mutex_);
    return sessions_.count(session) != 0;
  }

  // Leaves out codes, pending names and flows, so a sign-in under way does not survive a save and
  // restore.
  Json saved_state() const override {
    std::lock_guard lock(mutex_);
    Json accounts = Json::array();
    for (const auto& [email, a] : accounts_) {
      accounts.push_back({{"id", a.id}, {"name", a.name}, {"email", a.email}, {"provider", a.provider}});
    }
    Json devices = Json::array();
    // Written in registration order so that restore_state can rebuild order_ from the array. The
    // at() relies on each token in order_ having an entry in devices_.
    for (const auto& token : order_) {
      const Device& d = devices_.at(token);
      devices.push_back({{"id", d.id},
                         {"token", d.token},
                         {"name", d.name},
                         {"port", d.port},
                         {"account", d.account_email},
                         {"platform", d.platform},
                         {"peer", d.peer_ip},
                         {"registeredAt", d.registered_at},
                         {"registered", d.registered}});
    }
    return {{"accounts", accounts}, {"sessions", sessions_}, {"devices", devices}};
  }

  // Devices count as just seen: they were online when the double went away.
  void restore_state(const Json& state) override {
    // Expects an object that holds no devices yet: sessions_ is replaced, but tokens are appended
    // to order_, and one already there would make its device appear twice in lists.
    std::lock_guard lock(mutex_);
    for (const auto& a : state.at("accounts")) {
      const std::string email = a.at("email").get<std::string>();
      accounts_[email] = Account{a.at("id").get<std::string>(), a.at("name").get<std::string>(), email,
                                 a.at("provider").get<std::string>()};
    }
    sessions_ = state.at("sessions").get<std::map<std::string, std::string>>();
    for (const auto& j : state.at("devices")) {
      Device d;
      d.id = j.at("id").get<std::string>();
      d.token = j.at("token").get<std::string>();
      d.name = j.at("name").get<std::string>();
      d.port = j.at("port").get<std::uint64_t>();
      d.account_email = j.at("account").get<std::string>();
      d.platform = j.at("platform").get<std::string>();
      d.peer_ip = j.at("peer").get<std::string>();
      d.registered_at = j.at("registeredAt").get<std::string>();
      d.registered = j.at("registered").get<bool>();
      d.last_seen = Clock::now();
      // The token is copied into order_ before the record is moved into the map.
      order_.push_back(d.token);
      devices_[d.token] = std::move(d);
    }
  }

  // Returns a copy, which the caller can keep after the lock is released; its online flag is the
  // state at the time of the call.
  std::optional<DoubleDevice> device_by_token(const std::string& token) const override {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(token);
    if (it == devices_.end()) return std::nullopt;
    return view_of(it->second);
  }

  // The locking overload for outside callers. It searches all devices because the map is keyed by
  // token, not ID.
  std::optional<DoubleDevice> device_by_id(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& [token, d] : devices_) {
      if (d.id == id) return view_of(d);
    }
    return std::nullopt;
  }

 private:
  static DoubleReply wrong_method() { return text_reply(405, "Method not allowed"); }
  static DoubleReply bad_body() { return text_reply(400, "Invalid request body"); }

  // A token that never registered is ignored; only register_device and restore_state create
  // records.
  void seen(const std::string& token) {
    const auto it = devices_.find(token);
    if (it != devices_.end()) it->second.last_seen = Clock::now();
  }

  // With nonzero_first a leading zero is drawn again, so nine digits give 100000000 to 999999999
  // and the ID keeps its length when read as a number. One-time codes pass false and may start
  // with 0.
  std::string random_digits(std::size_t n, bool nonzero_first) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    while (out.size() < n) {
      const int d = digit(random_);
      if (out.empty() && nonzero_first && d == 0) continue;
      out += static_cast<char>('0' + d);
    }
    return out;
  }

  // Each character carries four random bits: 64 make a session token of 256 bits, 16 a flow ID of
  // 64.
  std::string random_hex(std::size_t n) {
    std::uniform_int_distribution<int> nibble(0, 15);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[nibble(random_)];
    return out;
  }

  // The e-mail must already be in lower case. The new ID comes from the map's size before
  // insertion: with two accounts present the next is "u3". IDs stay unique because accounts are
  // never erased.
  Account& account_for(const std::string& email, const std::string& name, const std::string& provider) {
    auto it = accounts_.find(email);
    if (it == accounts_.end()) {
      it = accounts_.emplace(email, Account{"u" + std::to_string(accounts_.size() + 1), name, email, provider}).first;
    }
    return it->second;
  }

  static Json user_json(const Account& a) {
    return {{"id", a.id}, {"name", a.name}, {"email", a.email}, {"provider", a.provider}};
  }

  // The e-mail must be the lower-case account key, since account_of and drop_sessions_of use the
  // stored value as it stands. Earlier sessions of the account stay valid.
  std::string new_session(const std::string& email) {
    std::string token = random_hex(64);
    sessions_[token] = email;
    return token;
  }

  // Takes a copy: callers may pass a value that lives in sessions_.
  void drop_sessions_of(std::string email) {
    std::erase_if(sessions_, [&](const auto& s) { return s.second == email; });
  }

  void complete_flow(Flow& flow, const std::string& email, const std::string& name) {
    // The first completion wins; a second one would otherwise replace the session a client may
    // already have received.
    if (flow.account_email) return;
    const std::string key = lower_ascii(email);
    account_for(key, name, flow.provider);
    flow.account_email = key;
    flow.session = new_session(key);
  }

  // Takes no lock, unlike the public const overload of the same name. Overload resolution picks
  // this one in non-const members; a const member would get the locking one and block on mutex_,
  // which is not recursive. The pointer is valid only while mutex_ is held.
  Device* device_by_id(const std::string& id) {
    for (auto& [token, d] : devices_) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  // Resolves the account at the time of the call; name and e-mail stay empty for a device without
  // an account.
  DoubleDevice view_of(const Device& d) const {
    DoubleDevice v{d.id, d.token, d.registered, online(d), {}, {}};
    if (const auto a = accounts_.find(d.account_email); !d.account_email.empty() && a != accounts_.end()) {
      v.account_name = a->second.name;
      v.account_email = a->second.email;
    }
    return v;
  }

  // An unregistered device is offline however recently it made a request.
  bool online(const Device& d) const { return d.registered && Clock::now() - d.last_seen < kOnlineWindow; }

  DoubleReply otp_request(const DoubleRequest& r) {
    if (!body_is(r, {{"email", BodyKey::text}, {"name", BodyKey::text}})) return bad_body();
    const std::string email = lower_ascii(r.body["email"].get<std::string>());
    if (email.empty()) return text_reply(400, "E-mail is required");
    // A repeated request overwrites both name and code, which is what makes the older code
    // invalid.
    pending_names_[email] = r.body["name"].get<std::string>();
    codes_[email] = fixed_otp_ ? *fixed_otp_ : random_digits(6, false);
    return json_reply({{"sent", true}});
  }

  DoubleReply otp_verify(const DoubleRequest& r) {
    if (!body_is(r, {{"email", BodyKey::text}, {"otp", BodyKey::text}})) return bad_body();
    const std::string email = lower_ascii(r.body["email"].get<std::string>());
    const auto it = codes_.find(email);
    // The test for an empty stored code must stay: after use the entry is "", and an empty "otp"
    // in the body would otherwise match it.
    if (it == codes_.end() || it->second.empty() || it->second != r.body["otp"].get<std::string>()) {
      return text_reply(400, "Invalid code");
    }
    it->second.clear();  // one use
    // The name from the last code request matters only if this sign-in creates the account.
    const Account& account = account_for(email, pending_names_[email], "email");
    return json_reply({{"sessionToken", new_session(email)}, {"user", user_json(account)}});
  }

  DoubleReply social_start(const DoubleRequest& r) {
    if (!r.body_empty) return bad_body();
    const std::string provider = query_value(r, "provider");
    if (provider.empty()) return text_reply(400, "Provider is required");
    const std::string flow = random_hex(16);
    // The flow starts without an account, and social_status reports it incomplete until a control
    // completes it.
    flows_[flow] = Flow{provider, std::nullopt, {}};
    // The address leads back to this double's own page route in control(), so opening it finishes
    // the sign-in.
    return json_reply({{"flowId", flow}, {"url", origin_() + "/__double/social/page?flow=" + flow}});
  }

  DoubleReply social_status(const DoubleRequest& r) {
    if (!r.body_empty) return bad_body();
    const auto it = flows_.find(query_value(r, "flow"));
    if (it == flows_.end()) return text_reply(404, "Unknown flow");
    const Flow& flow = it->second;
    if (!flow.account_email) return json_reply({{"complete", false}});
    // The flow is kept, so each further poll returns the same session token. The at() finds the
    // account because complete_flow created it before setting the e-mail.
    return json_reply({{"complete", true}, {"sessionToken", flow.session}, {"user", user_json(accounts_.at(*flow.account_email))}});
  }

  // Ends this one session only; an unknown token is answered with ok as well.
  DoubleReply logout(const DoubleRequest& r) {
    if (!body_is(r, {{"session", BodyKey::text}})) return bad_body();
    sessions_.erase(r.body["session"].get<std::string>());
    return json_reply({{"ok", true}});
  }

  // The account is found through the bearer session, and that session is dropped with the others.
  // An unknown bearer changes nothing and still gets ok.
  DoubleReply revoke(const DoubleRequest& r) {
    if (!body_is(r, {{"all", BodyKey::boolean}})) return bad_body();
    const auto it = sessions_.find(r.bearer);
    if (it != sessions_.end()) drop_sessions_of(it->second);
    return json_reply({{"ok", true}});
  }

  // The account of a body's session: empty for no session, nullopt for one that is not known.
  std::optional<std::string> account_of(const std::string& session) const {
    if (session.empty()) return std::string();
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }

  // Creates or updates the record of the request's device token. The ID is chosen once, while
  // name, port, account, platform and address are replaced on each registration.
  DoubleReply register_device(const DoubleRequest& r) {
    if (!body_is(r, {{"name", BodyKey::text}, {"port", BodyKey::number}, {"session", BodyKey::text}, {"token", BodyKey::text}})) {
      return bad_body();
    }
    const auto account = account_of(r.body["session"].get<std::string>());
    // An empty session passes with an empty account, so a device can register while signed out;
    // only an unknown session is refused.
    if (!account) return text_reply(401, "Unknown or revoked session");
    const std::uint64_t port = r.body["port"].get<std::uint64_t>();
    if (port > 65535) return bad_body();
    auto it = devices_.find(r.device_token);
    if (it == devices_.end()) {
      Device d;
      do {
        // Drawn again until no device, registered or not, has the ID.
        d.id = random_digits(9, true);
      } while (device_by_id(d.id) != nullptr);
      d.token = r.device_token;
      it = devices_.emplace(r.device_token, std::move(d)).first;
      order_.push_back(r.device_token);
    }
    Device& d = it->second;
    // Registering again while still registered keeps the time; after an unregistration it starts
    // anew.
    if (!d.registered) d.registered_at = now_rfc3339();
    d.registered = true;
    d.name = r.body["name"].get<std::string>();
    d.port = port;
    d.account_email = *account;
    d.platform = r.platform;
    d.peer_ip = r.peer_ip;
    d.last_seen = Clock::now();
    return json_reply({{"id", d.id}});
  }

  // Keeps the record, its ID and its place in order_. An unknown device token also gets ok.
  DoubleReply unregister_device(const DoubleRequest& r) {
    if (!body_is(r, {{"session", BodyKey::text}, {"token", BodyKey::text}})) return bad_body();
    const auto it = devices_.find(r.device_token);
    if (it != devices_.end()) it->second.registered = false;
    return json_reply({{"ok", true}});
  }

  DoubleReply presence(const DoubleRequest& r) {
    if (!body_is(r, {{"deviceIDs", BodyKey::text_list}, {"token", BodyKey::text}})) return bad_body();
    Json online_ids = Json::array();
    for (const auto& id : r.body["deviceIDs"]) {
      const Device* d = device_by_id(id.get<std::string>());
      // Unknown, unregistered and silent devices are simply left out; the reply follows the order
      // of the request, and an ID asked for twice is listed twice.
      if (d != nullptr && online(*d)) online_ids.push_back(d->id);
    }
    return json_reply({{"online", online_ids}});
  }

  DoubleReply account_devices(const DoubleRequest& r) {
    if (!r.body_empty) return bad_body();
    const auto account = account_of(query_value(r, "session"));
    // The empty account must be refused here: it would match the devices registered without an
    // account and list them.
    if (!account || account->empty()) return text_reply(401, "Unknown or revoked session");
    Json list = Json::array();
    for (const auto& token : order_) {
      const Device& d = devices_.at(token);
      if (!d.registered || d.account_email != *account) continue;
      list.push_back({{"id", d.id}, {"name", d.name}, {"registeredAt", d.registered_at}, {"online", online(d)}});
    }
    return json_reply({{"devices", list}});
  }

  DoubleReply resolve(const DoubleRequest& r) {
    if (!r.body_empty) return bad_body();
    const Device* d = device_by_id(query_value(r, "id"));
    // Being registered is enough; a device that is offline still resolves.
    if (d == nullptr || !d->registered) return text_reply(404, "Unknown device");
    const bool v6 = d->peer_ip.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + d->peer_ip + "]" : d->peer_ip;
    return json_reply({{"endpoint", host + ":" + std::to_string(d->port)}});
  }

  std::function<std::string()> origin_;
  // When unset, otp_request draws a random code for each request.
  std::optional<std::string> fixed_otp_;

  // Mutable so that the const queries can lock it too.
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::mt19937_64 random_;
  std::map<std::string, Account> accounts_;        // by lower-case e-mail
  std::map<std::string, std::string> codes_;       // e-mail -> newest unused code (empty once used)
  // E-mail -> name from the latest code request, held until otp_verify may need it for a new
  // account.
  std::map<std::string, std::string> pending_names_;
  std::map<std::string, std::string> sessions_;    // session token -> e-mail
  // By flow ID; entries are not removed, so a finished flow can still be polled.
  std::map<std::string, Flow> flows_;
  std::map<std::string, Device> devices_;          // by device token
  // Holds each key of devices_ once; unregistering does not remove it.
  std::vector<std::string> order_;                 // device tokens in order of first registration
};

}  // namespace

std::unique_ptr<DoubleDirectory> make_double_accounts(std::function<std::string()> origin,
                                                      std::optional<std::string> fixed_otp) {
  return std::make_unique<DoubleAccounts>(std::move(origin), std::move(fixed_otp));
}

}  // namespace loomview::testing
