#pragma once

// The JSON form of the launcher's records: the state document and its elements, and the records
// that travel as texts inside internal actions (a connection status, an account) or come back from
// a session worker (a history row).
//
// Writers append compact JSON to a buffer the caller owns: keys in declared order, every key
// written, null for an absent value, Device IDs in canonical form. They cannot fail. Readers take
// one JSON text (only white space after it), as an object (keys in any order, unknown keys
// skipped, a repeated key refused) or as the array of the values in declared order; they return
// the whole record or throw the reader's error, which names the member and the byte offset but
// never quotes the input.

#include "common/json_text.h"
#include "common/strict_json.h"
#include "launcher/launcher_state.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/records.h"
#include "store/records.h"

#include <string>
#include <string_view>

namespace loomview::launcher {

void serialize_launcher_state(const LauncherState& state, std::string& out);

void serialize_active_session(const ActiveSession& session, std::string& out);
void serialize_incoming_request(const signaling::IncomingRequest& request, std::string& out);
void serialize_registered_device(const signaling::RegisteredDevice& device, std::string& out);
void serialize_client_update(const signaling::ClientUpdate& update, std::string& out);
void serialize_connection_status(const signaling::ConnectionStatus& status, std::string& out);
void serialize_account_user(const signaling::AccountUser& user, std::string& out);

signaling::ConnectionStatus deserialize_connection_status(std::string_view json);
signaling::AccountUser deserialize_account_user(std::string_view json);
store::History deserialize_history_json(std::string_view json);

// The element writers on an open writer, for records that nest them.
void write_active_session(JsonText& out, const ActiveSession& session);
void write_incoming_request(JsonText& out, const signaling::IncomingRequest& request);
void write_registered_device(JsonText& out, const signaling::RegisteredDevice& device);
void write_client_update(JsonText& out, const signaling::ClientUpdate& update);
void write_account_user_record(JsonText& out, const signaling::AccountUser& user);
void write_history(JsonText& out, const store::History& history);
void write_saved_device(JsonText& out, const store::SavedDevice& device);

}  // namespace loomview::launcher
