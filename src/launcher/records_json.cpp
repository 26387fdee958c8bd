/*
 * Turns the launcher's records into JSON text and reads two of them back. Each record has one
 * element writer that works on an open JsonText, so the same function serves inside the state
 * document and, through serialize_with, as a text of its own. Rows that belong to the store and
 * the connection status are passed on to the code of their own modules, which keeps a single
 * definition of their form. All output is appended to the caller's buffer; no state is kept
 * between calls.
 */
#include "launcher/records_json.h"

#include <array>

namespace loomview::launcher {
namespace {

// The order must match the one in write_account_user_record, because a record given as an array is
// read by position: the second value is the name.
constexpr std::array<std::string_view, 4> kAccountUserKeys = {"id", "name", "email", "provider"};

// Writes a complete array, so an empty list becomes [] and not null. No separators are written
// here; the writer places them between the elements.
template <typename T, typename Write>
void write_list(JsonText& w, const std::vector<T>& items, Write&& write) {
  w.begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

// Adapters that give plain strings and IDs the same shape as the record writers, so that
// write_list can take them.
void write_device_id(JsonText& w, const store::DeviceId& id) { w.string(id.text()); }
void write_text(JsonText& w, const std::string& text) { w.string(text); }

// Opens a fresh writer on the buffer, so the record stands as a JSON text of its own after
// whatever the buffer already holds.
template <typename T, typename Write>
void serialize_with(const T& record, std::string& out, Write&& write) {
  JsonText w(out);
  write(w, record);
}

}  // namespace

// The key names are what a reader of this JSON looks up. Renaming the C++ field is harmless,
// changing the text here is not.
void write_active_session(JsonText& w, const ActiveSession& s) {
  w.begin_object()
      .key("sessionId").string(s.session_id)
      .key("deviceId").string(s.device_id.text())
      .key("status").string(s.status)
      .end_object();
}

void write_incoming_request(JsonText& w, const signaling::IncomingRequest& r) {
  w.begin_object()
      .key("directTCP").boolean(r.direct_tcp)
      .key("sessionId").string(r.session_id)
      .key("sourceId").string(r.source_id.text())
      .key("sourceName").string(r.source_name)
      .key("sourceEmail").string(r.source_email)
      .end_object();
}

void write_registered_device(JsonText& w, const signaling::RegisteredDevice& d) {
  w.begin_object()
      .key("id").string(d.id.text())
      .key("name").string(d.name)
      .key("registeredAt").string(d.registered_at)
      .key("online").boolean(d.online)
      .end_object();
}

void write_client_update(JsonText& w, const signaling::ClientUpdate& u) {
  w.begin_object()
      .key("available").boolean(u.available)
      .key("required").boolean(u.required)
      .key("critical").boolean(u.critical)
      .key("latest").string(u.latest)
      .key("minimum").string(u.minimum)
      .key("message").string(u.message)
      .key("downloadUrl").string(u.download_url)
      .end_object();
}

void write_account_user_record(JsonText& w, const signaling::AccountUser& u) {
  w.begin_object()
      .key("id").string(u.id)
      .key("name").string(u.name)
      .key("email").string(u.email)
      .key("provider").string(u.provider)
      .end_object();
}

void write_history(JsonText& w, const store::History& h) {
  // The store writes straight into the buffer, past the writer. next_value() tells the writer that
  // a value is coming; without it two rows in a list would run together without a comma.
  w.next_value();
  store::serialize_history_json(h, w.out());
}

void write_saved_device(JsonText& w, const store::SavedDevice& d) {
  // Same arrangement as in write_history: announce the value first, then let the store append it.
  w.next_value();
  store::serialize_saved_device_json(d, w.out());
}

// Writes the state as one object. It reads the state without locking, so the caller must pass a
// copy or hold the lock that guards it.
void serialize_launcher_state(const LauncherState& s, std::string& out) {
  // A long history makes this document megabytes long: sizing the buffer once spares the copies
  // and fresh page faults of doubling it a dozen times. Pages reserved but never written cost
  // nothing, so the guess errs high.
  out.reserve(out.size() + 4096 + 512 * (s.devices.size() + s.history.size() + s.pending.size()) +
              192 * s.registered_devices.size() + 128 * s.active_sessions.size() +
              32 * (s.online_devices.size() + s.access_ids.size()));
  JsonText w(out);
  w.begin_object();
  // The update and the incoming request may be absent. optional() still writes a value for the
  // key, so the document keeps the same set of keys.
  w.key("update").optional(s.update, write_client_update);
  w.key("apiAddress").string(s.api_address);
  w.key("apiStatus").string(s.api_status);
  w.key("hostStatus").string(s.host_status);
  w.key("hosting").boolean(s.hosting);
  w.key("incoming").optional(s.incoming, write_incoming_request);
  w.key("identity").string(s.identity);
  w.key("lastConnection").string(s.last_connection);
  // A key must be followed by exactly one value, so each list call has to stay directly behind its
  // key.
  w.key("devices");
  write_list(w, s.devices, write_saved_device);
  w.key("onlineDevices");
  write_list(w, s.online_devices, write_device_id);
  w.key("history");
  write_list(w, s.history, write_history);
  w.key("status").string(s.status);
  // Pending rows use the same writer as the history, so a reader can treat both lists alike.
  w.key("pending");
  write_list(w, s.pending, write_history);
  w.key("busy").boolean(s.busy);
  w.key("activeSessions");
  write_list(w, s.active_sessions, write_active_session);
  w.key("sessionLimit").integer(s.session_limit);
  w.key("connectAttempt").integer(s.connect_attempt);
  w.key("revision").integer(s.revision);
  w.key("clipboardRevision").integer(s.clipboard_revision);
  w.key("clipboardStatus").string(s.clipboard_status);
  w.key("authenticated").boolean(s.authenticated);
  w.key("accountName").string(s.account_name);
  w.key("accountEmail").string(s.account_email);
  w.key("registeredDevices");
  write_list(w, s.registered_devices, write_registered_device);
  w.key("lastAccountName").string(s.last_account_name);
  w.key("lastAccountEmail").string(s.last_account_email);
  w.key("otpSent").boolean(s.otp_sent);
  // Sent as text and not as the number of the enum, so reordering the enum does not change the
  // document.
  w.key("accessMode").string(access_mode_text(s.access_mode));
  w.key("accessIds");
  write_list(w, s.access_ids, write_text);
  w.key("automaticAccept").boolean(s.automatic_accept);
  w.key("recordAutoSessions").boolean(s.record_auto_sessions);
  w.key("recordingFps").integer(s.recording_fps);
  w.key("recordingDirectory").string(s.recording_directory);
  w.key("listenPort").integer(s.listen_port);
  w.key("allowInput").boolean(s.allow_input);
  w.key("allowClipboard").boolean(s.allow_clipboard);
  w.key("allowFiles").boolean(s.allow_files);
  w.key("lockAfterSession").boolean(s.lock_after_session);
  w.end_object();
}

void serialize_active_session(const ActiveSession& s, std::string& out) { serialize_with(s, out, write_active_session); }
void serialize_incoming_request(const signaling::IncomingRequest& r, std::string& out) {
  serialize_with(r, out, write_incoming_request);
}
void serialize_registered_device(const signaling::RegisteredDevice& d, std::string& out) {
  serialize_with(d, out, write_registered_device);
}
void serialize_client_update(const signaling::ClientUpdate& u, std::string& out) {
  serialize_with(u, out, write_client_update);
}
// Writer and reader of this record both come from the signaling module, so the text put into a
// connection_status action is read back by the matching code.
void serialize_connection_status(const signaling::ConnectionStatus& s, std::string& out) {
  serialize_with(s, out, signaling::write_connection_status);
}
void serialize_account_user(const signaling::AccountUser& u, std::string& out) {
  serialize_with(u, out, write_account_user_record);
}

signaling::ConnectionStatus deserialize_connection_status(std::string_view json) {
  return signaling::deserialize_connection_status(json);
}

// Reads the members by name and fills a local record, so a missing member or one of the wrong type
// throws before the caller receives anything.
signaling::AccountUser deserialize_account_user(std::string_view json) {
  // Has to outlive the record view below, which refers to this parsed tree and does not own it.
  const JsonValue value = parse_json(json);
  const JsonRecord r(JsonView(value), "struct AccountUser", kAccountUserKeys);
  signaling::AccountUser user;
  user.id = r.required("id").string();
  user.name = r.required("name").string();
  user.email = r.required("email").string();
  user.provider = r.required("provider").string();
  return user;
}

store::History deserialize_history_json(std::string_view json) { return store::deserialize_history(json); }

}  // namespace loomview::launcher
