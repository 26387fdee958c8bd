/*
 * Carries an outgoing remote session from the request to its end. connect_action asks the server
 * and registers a waiting entry; a watcher then brings the answer back as a new action, and
 * connection_status_action either drops the entry or starts the session worker and a second
 * watcher. Later actions mark the entry connected, ask the worker to stop, or remove the entry
 * when its outcome arrives. The sessions map, keyed by session ID, decides whether an action still
 * counts: late or repeated ones find no fitting entry and change nothing. Texts for the window
 * live in the shared state, which is touched under its mutex.
 */
#include "launcher/launcher_actions.h"
#include "launcher/records_json.h"
#include "launcher/worker_records.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "store/device_id.h"

namespace loomview::launcher {
namespace {

using Lock = std::lock_guard<std::mutex>;

// These texts are shown to the user and also steer the handlers: an entry marked kDisconnecting
// can no longer become connected.
constexpr std::string_view kConnecting = "Connecting";
constexpr std::string_view kConnected = "Connected";
constexpr std::string_view kDisconnecting = "Disconnecting";
constexpr char kDisconnectByte = 'd';

// Takes the mutex itself, so a caller that already holds it would deadlock. finished_action writes
// the status directly for that reason.
void set_status(LauncherContext& l, std::string text) {
  Lock lock(l.shared->mutex);
  l.shared->state.status = std::move(text);
}

// Called once acceptance is ruled out. A state other than the two named here, such as
// CONNECTION_FAILED, reads as an unavailable device.
std::string refusal_text(std::string_view state) {
  if (state == signaling::kStateTimeout) return "The connection could not be established. Please try again.";
  if (state == signaling::kStateRejected) return "The remote user rejected the connection.";
  return "The remote device is currently unavailable.";
}

}  // namespace

Handled connect_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  if (!l.signed_in) throw Error("Sign in to start a remote connection");
  {
    Lock lock(l.shared->mutex);
    // Counted before the ID is looked at, so an attempt refused for a bad ID still moves the
    // number. Being signed out is refused earlier and does not count.
    l.shared->state.connect_attempt += 1;
  }
  const store::DeviceId id = store::parse_device_id(c.action.id);
  // Longer Device IDs parse as well, but a connection can be requested by the 9-digit form alone.
  if (id.text().size() != 9) throw Error("Please enter a valid 9-digit Remote ID.");
  signaling::SignalingClient client = l.signaling();
  if (l.host_worker) throw Error("Stop the incoming host session before connecting");
  check_session_limits(l.sessions, id);
  if (client.id && client.id->text().size() == 9 && *client.id == id) {
    throw Error("Cannot connect to this computer's own Remote ID");
  }
  const signaling::ConnectionStatus status = signaling::request_connection(client, id.text());
  // The entry has to exist by the time the answer is handled, because an answer without a waiting
  // entry is dropped.
  register_pending_session(l.sessions, status.session_id, id);
  // The watcher owns its copies and does not refer to the launcher context. The client can be
  // moved since this is its last use here.
  start_watcher([sender = l.sender, client = std::move(client), session_id = status.session_id, remote = id.text()] {
    await_connection_acceptance(sender, client, session_id, remote);
  });
  set_status(l, "Waiting for acceptance\u2026");
  return Handled::refresh;
}

Handled connection_status_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  signaling::ConnectionStatus record = deserialize_connection_status(c.action.comment);
  const std::string session_id = record.session_id;
  auto entry = l.sessions.find(session_id);
  // Checked before the mismatch below, so an answer to a withdrawn or already answered request
  // ends quietly instead of as an error.
  if (entry == l.sessions.end() || entry->second.status != kSessionStatusWaiting) return Handled::done;
  if (c.action.session_id != session_id) throw Error("Mismatched signaling session response");
  if (record.state != signaling::kStateAccepted) {
    l.sessions.erase(entry);
    set_status(l, refusal_text(record.state));
    return Handled::refresh;
  }
  // Copied out under the lock, so that the mutex is not held while the worker is being started.
  std::string name, email;
  {
    Lock lock(l.shared->mutex);
    name = l.shared->state.account_name;
    email = l.shared->state.account_email;
  }
  // The record is moved away here, which is why session_id was copied from it at the top.
  platform::OwnedFd input = spawn_session_worker(l.data_dir, entry->second.device_id.text(), std::move(record), name,
                                                 email, l.sender, l.worker_spawn);
  entry->second.input = std::move(input);
  entry->second.status = std::string(kConnecting);
  set_status(l, "Opening the selected remote session\u2026");
  signaling::SignalingClient client = l.signaling();  // the worker keeps running if this fails
  start_watcher([sender = l.sender, client = std::move(client), session_id] {
    await_session_established(sender, client, session_id);
  });
  return Handled::refresh;
}

Handled connected_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  auto entry = l.sessions.find(c.action.session_id);
  // A worker may report its connection after the user has asked to stop; the entry then stays at
  // kDisconnecting.
  if (entry != l.sessions.end() && entry->second.status != kDisconnecting) {
    entry->second.status = std::string(kConnected);
    set_status(l, std::string(kConnected));
  }
  return Handled::refresh;
}

Handled finished_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // Erasing comes first and doubles as the test for a repeated report: the second one finds
  // nothing and adds no second row to the pending list.
  if (l.sessions.erase(c.action.session_id) == 0) return Handled::done;
  Outcome outcome = deserialize_worker_outcome(c.action.comment);
  // Remembers which server session the row belongs to, for the comment that may follow. The ID
  // must be read before the row is moved into the pending list.
  if (outcome.history) l.comment_sync[outcome.history->history_id] = c.action.session_id;
  Lock lock(l.shared->mutex);
  LauncherState& s = l.shared->state;
  if (outcome.history) s.pending.push_back(std::move(*outcome.history));
  s.status = outcome.error ? std::move(*outcome.error) : "Session ended; you can save an optional Work Done comment";
  return Handled::refresh;
}

Handled failed_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // Removing the entry closes the worker's input pipe, if one is kept.
  if (!c.action.session_id.empty() && l.sessions.erase(c.action.session_id) == 0) return Handled::done;
  set_status(l, c.action.comment);
  return Handled::refresh;
}

Handled disconnect_session_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  if (!l.signed_in) throw Error("Sign in to manage remote sessions");
  auto entry = l.sessions.find(c.action.session_id);
  if (entry == l.sessions.end()) return Handled::refresh;
  if (entry->second.status == kSessionStatusWaiting) {
    // No worker exists yet, so the entry goes at once and an acceptance that arrives later finds
    // nothing to start. The server is told in the background.
    l.sessions.erase(entry);
    if (l.client) {
      start_watcher([client = *l.client, session_id = c.action.session_id] {
        cancel_connection_request(client, session_id);
      });
    }
  } else {
    entry->second.status = std::string(kDisconnecting);
    // One byte is the user's own end: the worker closes the session as its viewer's Disconnect
    // would (completed). Closing the pipe is kept for a launcher that goes away (interrupted), and
    // stands in when the byte cannot be written at once. The pipe stays until the outcome comes.
    if (!entry->second.input || !platform::write_byte_without_waiting(entry->second.input.get(), kDisconnectByte)) {
      entry->second.input.reset();
    }
  }
  set_status(l, "Disconnecting the selected session\u2026");
  return Handled::refresh;
}

}  // namespace loomview::launcher
