/*
 * Converts the records exchanged between launcher and workers to JSON and back. Writers append
 * members in the order of the key tables, and readers parse the text, wrap it in a JsonRecord that
 * knows those keys, and then pick out members as required or defaulted. An unset optional is
 * written as null, so readers have to take null and an absent key alike. Offers, relay
 * credentials, policies, recordings and history are left to shared helpers.
 */
#include "launcher/worker_records.h"

#include "common/error.h"
#include "common/json_text.h"
#include "common/strict_json.h"
#include "common/unicode_text.h"
#include "launcher/access_settings.h"
#include "launcher/records_json.h"
#include "launcher/route_records_json.h"
#include "signaling/records.h"

#include <array>
#include <ostream>

namespace loomview::launcher {
namespace {

namespace fs = std::filesystem;
using signaling::flag;
using signaling::text_or_empty;

// Order matters: a record given as an array is matched by position, and the writers below use the
// same order. The number of keys also shows in error texts, such as "with 11 elements". A new
// member needs its place here, in the writer and in the reader.
constexpr std::array<std::string_view, 11> kWorkerRequestKeys = {
    "direct",   "relay",      "certificate",  "secure",       "root",         "id",
    "endpoint", "password",   "session_id",   "account_name", "account_email"};
constexpr std::array<std::string_view, 8> kHostRequestKeys = {"direct_proof", "relay",    "policy",        "tls_directory",
                                                              "bind",         "password", "attended_once", "recording"};
constexpr std::array<std::string_view, 2> kHostReadyKeys = {"endpoint", "direct"};
constexpr std::array<std::string_view, 2> kOutcomeKeys = {"history", "error"};

// A POSIX path is plain bytes and need not be UTF-8, but JSON text must be, so such a path is
// refused and not altered. The result refers into path and is valid only as long as path is.
const std::string& path_text(const fs::path& path) {
  if (!text::is_valid_utf8(path.native())) throw Error(std::string(kPathNotUtf8));
  return path.native();
}

// A text key whose value may be null: absent or null give none.
std::optional<std::string> nullable_text(const JsonRecord& r, std::string_view key) {
  const auto v = r.defaulted(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->string();
}

// These give JsonText::optional one plain function per type to call when a value is present.
void write_offer(JsonText& w, const signaling::DirectOffer& o) { serialize_direct_offer(w, o); }
void write_relay(JsonText& w, const signaling::RelayCredentials& c) { serialize_relay_credentials(w, c); }
void write_path(JsonText& w, const fs::path& p) { w.string(path_text(p)); }
void write_text(JsonText& w, const std::string& s) { w.string(s); }

JsonValue parse(std::string_view json) { return parse_json(json); }

}  // namespace

// A new member has to be added here as well; otherwise a read-back comparison would still succeed
// when that member is lost on the way.
bool operator==(const HostRequest& a, const HostRequest& b) {
  return a.direct_proof == b.direct_proof && a.relay == b.relay && same_host_policy(a.policy, b.policy) &&
         a.tls_directory == b.tls_directory && a.bind == b.bind && a.password == b.password &&
         a.attended_once == b.attended_once && a.recording == b.recording;
}

std::string serialize_worker_request(const WorkerRequest& r) {
  std::string out;
  out.reserve(128);
  JsonText w(out);
  w.begin_object();
  w.key("direct").optional(r.direct, write_offer);
  w.key("relay").optional(r.relay, write_relay);
  w.key("certificate").string(r.certificate);
  w.key("secure").boolean(r.secure);
  // Throws for a path that is not UTF-8, so the caller gets no partial request.
  w.key("root").string(path_text(r.root));
  w.key("id").string(r.id);
  w.key("endpoint").string(r.endpoint);
  w.key("password").string(r.password);
  w.key("session_id").string(r.session_id);
  w.key("account_name").string(r.account_name);
  w.key("account_email").string(r.account_email);
  w.end_object();
  // The line feed is part of this result, unlike the host request, where host_request_line adds
  // it.
  out += '\n';
  return out;
}

// Appends to out without clearing it and adds no line feed. If a path is refused, out keeps what
// was written up to then.
void serialize_host_request(const HostRequest& r, std::string& out) {
  JsonText w(out);
  w.begin_object();
  w.key("direct_proof").optional(r.direct_proof, write_text);
  w.key("relay").optional(r.relay, write_relay);
  w.key("policy");
  // The policy is not optional, so it is written even when it holds only defaults.
  write_host_policy(w, r.policy);
  w.key("tls_directory").optional(r.tls_directory, write_path);
  w.key("bind").string(r.bind);
  w.key("password").string(r.password);
  w.key("attended_once").boolean(r.attended_once);
  w.key("recording").optional(r.recording, write_recording_config);
  w.end_object();
}

// Gives the bare object; host_ready_line puts the prefix before it and the line feed after it.
std::string serialize_host_ready(const HostReady& r) {
  std::string out;
  out.reserve(128);
  JsonText w(out);
  w.begin_object().key("endpoint").string(r.endpoint).key("direct").optional(r.direct, write_offer).end_object();
  return out;
}

void serialize_worker_outcome(const Outcome& o, std::string& out) {
  JsonText w(out);
  w.begin_object().key("history").optional(o.history, write_history).key("error").optional(o.error, write_text)
      .end_object();
}

void write_worker_outcome(const Outcome& o, std::ostream& out) {
  // The text is complete before the stream is touched, so a failure while serializing writes
  // nothing.
  std::string text;
  serialize_worker_outcome(o, text);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) throw Error("Cannot write the session outcome");
}

WorkerRequest deserialize_worker_request(std::string_view json) {
  // Kept in a local because the record works on a view of it; both must last until the last member
  // is read.
  const JsonValue value = parse(json);
  const JsonRecord r(JsonView(value), "struct WorkerRequest", kWorkerRequestKeys);
  WorkerRequest q;
  // A null is passed on to the deserializer here and is not filtered out first.
  if (const auto v = r.defaulted("direct")) q.direct = deserialize_direct_offer_json(*v);
  if (const auto v = r.defaulted("relay")) q.relay = deserialize_relay_credentials_json(*v);
  q.certificate = text_or_empty(r, "certificate");
  q.secure = flag(r, "secure");
  // The four required members are looked up in this order, so when several are missing the error
  // names the first of them.
  q.root = r.required("root").string();
  q.id = r.required("id").string();
  q.endpoint = r.required("endpoint").string();
  q.password = r.required("password").string();
  q.session_id = text_or_empty(r, "session_id");
  q.account_name = text_or_empty(r, "account_name");
  q.account_email = text_or_empty(r, "account_email");
  return q;
}

HostRequest deserialize_host_request(std::string_view json) {
  const JsonValue value = parse(json);
  const JsonRecord r(JsonView(value), "struct HostRequest", kHostRequestKeys);
  HostRequest q;
  q.direct_proof = nullable_text(r, "direct_proof");
  if (const auto v = r.defaulted("relay")) q.relay = deserialize_relay_credentials_json(*v);
  if (const auto v = r.defaulted("policy")) q.policy = read_host_policy(*v);
  // An absent or null directory leaves the member unset, while an empty string gives a set but
  // empty path.
  if (auto dir = nullable_text(r, "tls_directory")) q.tls_directory = fs::path(std::move(*dir));
  q.bind = r.required("bind").string();
  q.password = r.required("password").string();
  q.attended_once = flag(r, "attended_once");
  // Null is the writer's form of "no recording", so it must be skipped before the config reader
  // sees it.
  if (const auto v = r.defaulted("recording"); v && !v->is_null()) q.recording = read_recording_config(*v);
  return q;
}

HostReady deserialize_host_ready(std::string_view json) {
  const JsonValue value = parse(json);
  const JsonRecord r(JsonView(value), "struct HostReady", kHostReadyKeys);
  HostReady ready;
  ready.endpoint = r.required("endpoint").string();
  // The endpoint is required, but a host without a direct offer sends null or leaves the key out.
  if (const auto v = r.defaulted("direct")) ready.direct = deserialize_direct_offer_json(*v);
  return ready;
}

// Both members may be absent, so an empty object is a valid outcome with neither history nor
// error.
Outcome deserialize_worker_outcome(std::string_view json) {
  const JsonValue value = parse(json);
  const JsonRecord r(JsonView(value), "struct Outcome", kOutcomeKeys);
  Outcome o;
  if (const auto v = r.defaulted("history")) o.history = store::deserialize_optional_history(*v);
  o.error = nullable_text(r, "error");
  return o;
}

}  // namespace loomview::launcher
