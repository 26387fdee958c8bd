/*
 * Keeps connection sessions in memory and moves each through its states as the requester, the
 * target, the test controls or the clock act on it. The public methods take one mutex and hand
 * over to private handlers that assume it is held. A request creates the session, the target's
 * decision fills in how to reach it, and events from either side then establish or end it. No
 * timer runs: a waiting request times out when a method next looks at it, so state is refreshed
 * before it is judged. The relay reads the same sessions through relay_parties, and the list can
 * be saved and restored as JSON.
 */
#include "tests/support/signaling_double/double_connections.h"

#include "tests/support/signaling_double/double_body.h"

#include <mutex>
#include <random>
#include <vector>

namespace loomview::testing {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxComment = 16384;
// These texts are compared exactly, sent to clients and written into the saved state, so changing
// one also affects state saved earlier.
constexpr const char* kRequested = "CONNECTION_REQUESTED";
constexpr const char* kAccepted = "CONNECTION_ACCEPTED";
constexpr const char* kEstablished = "CONNECTION_ESTABLISHED";
constexpr const char* kFailed = "CONNECTION_FAILED";
constexpr const char* kDisconnected = "CONNECTION_DISCONNECTED";
constexpr const char* kRejected = "REJECTED";
constexpr const char* kTimeout = "TIMEOUT";

struct Event {
  std::string side;  // "requester" or "target"
  std::string name;
  std::string reason;
};

// One connection attempt from request to end. Sessions are never removed, so a finished one still
// answers status, comment and event calls. The tokens decide who is a party; the IDs are only
// reported.
struct Session {
  std::string id;
  std::string requester_token;
  std::string requester_id;
  std::string target_token;  // empty for an unknown target
  std::string target_id;
  bool direct_tcp = false;
  std::string state;
  std::string reason;
  // Steady time, which wall-clock changes cannot disturb but which means nothing in another
  // process. saved_state therefore leaves it out and restore_state sets it anew.
  Clock::time_point requested_at;
  // What the target's acceptance carried.
  std::string endpoint;
  std::string access_key;
  std::string certificate;
  Json direct;  // null without an offer
  bool relay = false;
  std::string platform;
  std::vector<Event> events;
  // No value means that side never posted a comment, which is distinct from having posted an empty
  // one.
  std::optional<std::string> requester_comment;
  std::optional<std::string> target_comment;
};

// Once this holds, the handlers change neither state nor reason again, and the session can no
// longer be relayed.
bool is_final(const std::string& state) {
  return state == kRejected || state == kTimeout || state == kFailed || state == kDisconnected;
}

// null, or {"endpoints":[texts],"proof":text} as the client writes it.
bool offer_shape(const Json& v) {
  if (v.is_null()) return true;
  if (!v.is_object() || v.size() != 2) return false;
  // The ordered JSON type keeps keys in the order they arrived, so this walk also demands
  // "endpoints" before "proof"; the same two keys swapped are refused. The size check above makes
  // both iterator steps valid.
  auto it = v.begin();
  if (it.key() != "endpoints" || !has_body_type(*it, BodyKey::text_list)) return false;
  ++it;
  return it.key() == "proof" && it->is_string();
}

class Connections final : public DoubleConnections {
 public:
  Connections(const DoubleDirectory& directory, DoubleConnectionOptions options)
      : directory_(directory), options_(options), random_(std::random_device{}()) {}

  // The one lock here covers the whole handler. The mutex is not recursive, so a handler must not
  // call another public method of this class. A known path with the wrong method is answered with
  // 405; nullopt is left for paths that belong to someone else.
  std::optional<DoubleReply> api(const DoubleRequest& r) override {
    const std::string& p = r.path;
    const bool get = r.method == "GET";
    const bool post = r.method == "POST";
    std::lock_guard lock(mutex_);
    if (p == "/api/connections/request") return post ? request(r) : wrong_method();
    if (p == "/api/connections/pending") return get ? pending(r) : wrong_method();
    if (p == "/api/connections/decision") return post ? decision(r) : wrong_method();
    if (p == "/api/connections/status") return get ? status(r) : wrong_method();
    if (p == "/api/connections/event") return post ? event(r) : wrong_method();
    if (p == "/api/connections/comment") return post ? post_comment(r) : get ? get_comment(r) : wrong_method();
    return std::nullopt;
  }

  std::optional<DoubleReply> control(const DoubleRequest& r) override {
    std::lock_guard lock(mutex_);
    if (r.path == "/__double/expire" && r.method == "POST") {
      if (!r.body.contains("sessionId") || !r.body["sessionId"].is_string()) return bad_body();
      Session* s = find(r.body["sessionId"].get<std::string>());
      if (s == nullptr) return unknown();
      // Refreshing first means a request already past its limit is answered with 409, like any
      // other that no longer waits, instead of being expired a second time.
      refresh(*s);
      if (s->state != kRequested) return no_longer_pending();
      time_out(*s);
      return json_reply(Json::object());
    }
    if (r.path == "/__double/sessions" && r.method == "GET") {
      Json list = Json::array();
      for (auto& s : sessions_) {
        // Without this the list could still show CONNECTION_REQUESTED for a request that is past
        // its limit, since nothing else may have looked at it.
        refresh(s);
        list.push_back(describe(s));
      }
      return json_reply(list);
    }
    return std::nullopt;
  }

  // The sessions here are connection sessions, not bearer sessions, so no bearer is ever claimed.
  bool knows_session(const std::string&) const override { return false; }

  // Writes everything restore_state reads back, including tokens and the access key that describe
  // withholds. The two methods must change together: a key missing here makes restore_state throw.
  // States are written as stored, without a refresh.
  Json saved_state() const override {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& s : sessions_) {
      Json events = Json::array();
      // Three plain strings become a JSON array, not an object, and restore_state reads them back
      // by position: side, name, reason.
      for (const auto& e : s.events) events.push_back({e.side, e.name, e.reason});
      // Null stands for no comment, so that an empty comment survives the round trip as an empty
      // string.
      auto comment = [](const std::optional<std::string>& c) { return c ? Json(*c) : Json(); };
      list.push_back({{"id", s.id},
                      {"requesterToken", s.requester_token},
                      {"requesterId", s.requester_id},
                      {"targetToken", s.target_token},
                      {"targetId", s.target_id},
                      {"directTCP", s.direct_tcp},
                      {"state", s.state},
                      {"reason", s.reason},
                      {"endpoint", s.endpoint},
                      {"accessKey", s.access_key},
                      {"certificate", s.certificate},
                      {"direct", s.direct},
                      {"relay", s.relay},
                      {"platform", s.platform},
                      {"events", events},
                      {"requesterComment", comment(s.requester_comment)},
                      {"targetComment", comment(s.target_comment)}});
    }
    return list;
  }

  // A waiting request's time-out starts again: the double cannot tell how long it was away.
  void restore_state(const Json& state) override {
    std::lock_guard lock(mutex_);
    auto comment = [](const Json& c) { return c.is_null() ? std::optional<std::string>() : c.get<std::string>(); };
    // Sessions are appended in saved order to whatever is already held, with no check for a
    // repeated ID, so this belongs at start, before requests arrive. A missing key or a value of
    // the wrong type throws.
    for (const auto& j : state) {
      Session s;
      s.id = j.at("id").get<std::string>();
      s.requester_token = j.at("requesterToken").get<std::string>();
      s.requester_id = j.at("requesterId").get<std::string>();
      s.target_token = j.at("targetToken").get<std::string>();
      s.target_id = j.at("targetId").get<std::string>();
      s.direct_tcp = j.at("directTCP").get<bool>();
      s.state = j.at("state").get<std::string>();
      s.reason = j.at("reason").get<std::string>();
      s.requested_at = Clock::now();
      s.endpoint = j.at("endpoint").get<std::string>();
      s.access_key = j.at("accessKey").get<std::string>();
      s.certificate = j.at("certificate").get<std::string>();
      s.direct = j.at("direct");
      s.relay = j.at("relay").get<bool>();
      s.platform = j.at("platform").get<std::string>();
      for (const auto& e : j.at("events")) {
        s.events.push_back({e.at(0).get<std::string>(), e.at(1).get<std::string>(), e.at(2).get<std::string>()});
      }
      s.requester_comment = comment(j.at("requesterComment"));
      s.target_comment = comment(j.at("targetComment"));
      sessions_.push_back(std::move(s));
    }
  }

  // Gives the two tokens for any session that is not final, including one still waiting for its
  // decision; acceptance is not required. The relay option is tested here directly because the
  // session's own relay flag is only set on acceptance. An empty target token means the target was
  // not registered when the request was made, so there is no second party to relay to.
  std::optional<RelayParties> relay_parties(const std::string& session_id) override {
    std::lock_guard lock(mutex_);
    Session* s = find(session_id);
    if (s == nullptr || !options_.relay || s->target_token.empty()) return std::nullopt;
    refresh(*s);
    if (is_final(s->state)) return std::nullopt;
    return RelayParties{s->requester_token, s->target_token};
  }

 private:
  static DoubleReply wrong_method() { return text_reply(405, "Method not allowed"); }
  static DoubleReply bad_body() { return text_reply(400, "Invalid request body"); }
  static DoubleReply unknown() { return text_reply(404, "Unknown session"); }
  static DoubleReply not_party() { return text_reply(403, "Not a party to this session"); }
  static DoubleReply no_longer_pending() { return text_reply(409, "Request is no longer pending"); }
  static DoubleReply ok() { return json_reply({{"ok", true}}); }

  // Draws 32 hexadecimal digits and repeats while the result is already in use. The caller must
  // hold the mutex, as both the generator and the list are touched.
  std::string new_id() {
    std::uniform_int_distribution<int> nibble(0, 15);
    std::string out;
    do {
      out.clear();
      for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[nibble(random_)];
    } while (find(out) != nullptr);
    return out;
  }

  // The pointer leads into the vector: it is good only while the mutex is held and until the next
  // push_back, which may move every session.
  Session* find(const std::string& id) {
    for (auto& s : sessions_) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  static bool is_requester(const Session& s, const std::string& token) { return token == s.requester_token; }
  // The empty check matters because an unregistered target is stored with an empty token; without
  // it a request that carries no token would count as that target.
  static bool is_target(const Session& s, const std::string& token) {
    return !s.target_token.empty() && token == s.target_token;
  }

  void time_out(Session& s) {
    s.state = kTimeout;
    s.reason = "The request was not answered in time";
  }

  // A request that waited too long has timed out, whoever looks next.
  void refresh(Session& s) {
    // The comparison is strict. With a time-out of 60 s, a request read at exactly 60 s still
    // waits, and one read at 60.001 s becomes TIMEOUT. Other states are left alone, so an accepted
    // session never times out.
    if (s.state == kRequested && Clock::now() - s.requested_at > options_.request_timeout) time_out(s);
  }

  // The session named by the query or body, checked for this caller; nullptr with the refusal.
  Session* party_session(const DoubleRequest& r, const std::string& id, DoubleReply& refusal) {
    // An unknown ID gives 404 before the caller is checked, and a stranger gives 403. On success
    // the refusal is left untouched, so callers must test the pointer and not the reply. The
    // session returned is already refreshed.
    Session* s = find(id);
    if (s == nullptr) {
      refusal = unknown();
      return nullptr;
    }
    if (!is_requester(*s, r.device_token) && !is_target(*s, r.device_token)) {
      refusal = not_party();
      return nullptr;
    }
    refresh(*s);
    return s;
  }

  // Both sides get the same keys in the same order. The target sees null for the offer and empty
  // texts for the certificate and access key, rather than missing keys.
  static Json status_of(const Session& s, bool for_requester) {
    return {{"destinationPlatform", s.platform},
            {"direct", for_requester ? s.direct : Json()},
            {"relay", s.relay},
            {"certificate", for_requester ? s.certificate : std::string()},
            {"sessionId", s.id},
            {"state", s.state},
            {"endpoint", s.endpoint},
            {"accessKey", for_requester ? s.access_key : std::string()},
            {"reason", s.reason}};
  }

  // The view for the test control, which may show both sides' data at once. The access key is
  // reduced to whether one was sent, and the offer to its endpoints.
  static Json describe(const Session& s) {
    // Unlike in saved_state, each event is an object with named keys.
    Json events = Json::array();
    for (const auto& e : s.events) events.push_back({{"side", e.side}, {"event", e.name}, {"reason", e.reason}});
    auto comment = [](const std::optional<std::string>& c) { return c ? Json(*c) : Json(); };
    return {{"sessionId", s.id},
            {"requesterId", s.requester_id},
            {"targetId", s.target_id},
            {"directTCP", s.direct_tcp},
            {"state", s.state},
            {"reason", s.reason},
            {"endpoint", s.endpoint},
            {"relay", s.relay},
            {"destinationPlatform", s.platform},
            {"certificate", s.certificate},
            {"directEndpoints", s.direct.is_object() ? s.direct["endpoints"] : Json()},
            {"accessKeySent", !s.access_key.empty()},
            {"events", events},
            {"requesterComment", comment(s.requester_comment)},
            {"targetComment", comment(s.target_comment)}};
  }

  // Creates a session even when the target cannot be reached: the reply is then a normal status
  // whose state is CONNECTION_FAILED, not an HTTP error. Only a malformed body or an unregistered
  // requester leaves nothing behind.
  DoubleReply request(const DoubleRequest& r) {
    if (!body_is(r, {{"directTCP", BodyKey::boolean}, {"targetID", BodyKey::text}, {"token", BodyKey::text}})) {
      return bad_body();
    }
    const auto requester = directory_.device_by_token(r.device_token);
    if (!requester || !requester->registered) return text_reply(403, "Register this device first");
    Session s;
    s.id = new_id();
    s.requester_token = r.device_token;
    s.requester_id = requester->id;
    s.target_id = r.body["targetID"].get<std::string>();
    s.direct_tcp = r.body["directTCP"].get<bool>();
    s.requested_at = Clock::now();
    const auto target = directory_.device_by_id(s.target_id);
    // Stored for a registered target even when it is offline, which makes it a party that can read
    // the failed session and comment on it. Otherwise the token stays empty and only the requester
    // is a party.
    if (target && target->registered) s.target_token = target->token;
    if (!target || !target->registered || !target->online) {
      s.state = kFailed;
      s.reason = "Remote device is offline";
    } else {
      s.state = kRequested;
    }
    sessions_.push_back(std::move(s));
    // The local session has been moved from, so the reply is built from the stored one.
    return json_reply(status_of(sessions_.back(), true));
  }

  // Lists what waits for the calling device as target. A device with nothing waiting, or one that
  // is unknown, gets an empty list and no error.
  DoubleReply pending(const DoubleRequest& r) {
    if (!r.body_empty) return bad_body();
    Json list = Json::array();
    for (auto& s : sessions_) {
      if (!is_target(s, r.device_token)) continue;
      refresh(s);
      if (s.state != kRequested) continue;
      // The name and e-mail are looked up at each call, not kept in the session, so they follow
      // the directory; a requester it no longer knows is listed with empty texts.
      const auto source = directory_.device_by_token(s.requester_token);
      list.push_back({{"directTCP", s.direct_tcp},
                      {"sessionId", s.id},
                      {"sourceId", s.requester_id},
                      {"sourceName", source ? source->account_name : std::string()},
                      {"sourceEmail", source ? source->account_email : std::string()}});
    }
    return json_reply(list);
  }

  // Takes the target's answer in one of two body shapes; the long one adds the certificate and the
  // direct offer. After the short form these two keep their defaults, an empty text and null.
  DoubleReply decision(const DoubleRequest& r) {
    const bool short_form = body_is(r, {{"accepted", BodyKey::boolean},
                                        {"accessKey", BodyKey::text},
                                        {"port", BodyKey::number},
                                        {"sessionId", BodyKey::text},
                                        {"token", BodyKey::text}});
    const bool long_form = body_is(r, {{"accepted", BodyKey::boolean},
                                       {"accessKey", BodyKey::text},
                                       {"certificate", BodyKey::text},
                                       {"direct", BodyKey::object_or_null},
                                       {"port", BodyKey::number},
                                       {"sessionId", BodyKey::text},
                                       {"token", BodyKey::text}});
    // The order of these tests matters: the offer is read only from the long form, and the port
    // only once one of the shapes has matched. Port 65535 passes and 65536 is refused. The checks
    // also apply to a rejection, which uses neither port nor access key.
    if ((!short_form && !long_form) || (long_form && !offer_shape(r.body["direct"])) ||
        r.body["port"].get<std::uint64_t>() > 65535) {
      return bad_body();
    }
    Session* s = find(r.body["sessionId"].get<std::string>());
    if (s == nullptr) return unknown();
    if (!is_target(*s, r.device_token)) return not_party();
    // An answer that comes too late must find TIMEOUT and get 409, even if nobody looked at the
    // session in the meantime.
    refresh(*s);
    if (s->state != kRequested) return no_longer_pending();
    if (!r.body["accepted"].get<bool>()) {
      s->state = kRejected;
      s->reason = "The remote user rejected the connection";
      return ok();
    }
    const bool v6 = r.peer_ip.find(':') != std::string::npos;
    s->state = kAccepted;
    s->endpoint = (v6 ? "[" + r.peer_ip + "]" : r.peer_ip) + ":" + std::to_string(r.body["port"].get<std::uint64_t>());
    s->access_key = r.body["accessKey"].get<std::string>();
    if (long_form) {
      s->certificate = r.body["certificate"].get<std::string>();
      s->direct = r.body["direct"];
    }
    // Set only on acceptance, so until then the status reports no relay even when relaying is on.
    s->relay = options_.relay;
    s->platform = r.platform;
    return ok();
  }

  DoubleReply status(const DoubleRequest& r) {
    if (!r.body_empty) return bad_body();
    DoubleReply refusal;
    Session* s = party_session(r, query_value(r, "session_id"), refusal);
    if (s == nullptr) return refusal;
    return json_reply(status_of(*s, is_requester(*s, r.device_token)));
  }

  // Records what a side reports and moves the state where the report allows it. An accepted
  // session that gets "established", "disconnected" with reason A and then "failed" with reason B
  // ends as CONNECTION_DISCONNECTED with reason A, and lists all three events.
  DoubleReply event(const DoubleRequest& r) {
    if (!body_is(r, {{"event", BodyKey::text}, {"reason", BodyKey::text}, {"sessionId", BodyKey::text},
                     {"token", BodyKey::text}})) {
      return bad_body();
    }
    DoubleReply refusal;
    Session* s = party_session(r, r.body["sessionId"].get<std::string>(), refusal);
    if (s == nullptr) return refusal;
    const std::string name = r.body["event"].get<std::string>();
    const std::string reason = r.body["reason"].get<std::string>();
    if (name != "established" && name != "disconnected" && name != "failed") return text_reply(400, "Unknown event");
    // Recorded before the state is looked at, so reports that arrive after the end still show in
    // the session's list.
    s->events.push_back({is_requester(*s, r.device_token) ? "requester" : "target", name, reason});
    if (is_final(s->state)) return ok();
    if (name == "established") {
      // Only an accepted session can become established. The same event on a waiting or already
      // established one is recorded and otherwise ignored.
      if (s->state == kAccepted) s->state = kEstablished;
    } else {
      // Either ending event applies from any state that is not final, so the requester can also
      // end a request that is still waiting.
      s->state = name == "disconnected" ? kDisconnected : kFailed;
      s->reason = reason;
    }
    return ok();
  }

  DoubleReply post_comment(const DoubleRequest& r) {
    if (!body_is(r, {{"comment", BodyKey::text}, {"sessionId", BodyKey::text}, {"token", BodyKey::text}})) {
      return bad_body();
    }
    // Counts bytes, not characters: 16384 bytes pass and 16385 are refused. This comes before the
    // session lookup, so an overlong comment gets 413 even for an unknown session.
    if (r.body["comment"].get<std::string>().size() > kMaxComment) return text_reply(413, "Comment is too long");
    DoubleReply refusal;
    // The state is not tested, so a comment can still be left after the session has ended. A new
    // one replaces that side's earlier one.
    Session* s = party_session(r, r.body["sessionId"].get<std::string>(), refusal);
    if (s == nullptr) return refusal;
    (is_requester(*s, r.device_token) ? s->requester_comment : s->target_comment) = r.body["comment"].get<std::string>();
    return ok();
  }

  DoubleReply get_comment(const DoubleRequest& r) {
    if (!r.body_empty) return bad_body();
    DoubleReply refusal;
    Session* s = party_session(r, query_value(r, "session_id"), refusal);
    if (s == nullptr) return refusal;
    // Each side reads what the other wrote, never its own. "available" tells an empty comment from
    // none, as both give an empty text.
    const auto& other = is_requester(*s, r.device_token) ? s->target_comment : s->requester_comment;
    return json_reply({{"available", other.has_value()}, {"comment", other.value_or("")}});
  }

  // Held by reference, so the directory must outlive this object.
  const DoubleDirectory& directory_;
  const DoubleConnectionOptions options_;

  // Mutable because saved_state is const and must lock too.
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::mt19937_64 random_;
  std::vector<Session> sessions_;  // oldest first
};

}  // namespace

std::unique_ptr<DoubleConnections> make_double_connections(const DoubleDirectory& directory,
                                                           DoubleConnectionOptions options) {
  return std::make_unique<Connections>(directory, options);
}

}  // namespace loomview::testing
