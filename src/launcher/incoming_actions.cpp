/*
 * Carries an incoming connection from the pending request to its closed history row. Accepting
 * takes the request out of the shared state, begins the row and starts a worker. The readiness
 * line that comes back as an action triggers the accepting decision, and the worker's end closes
 * the row. Between these actions the launcher context holds the worker's input, the session record
 * and the pending decision. The shared state is read and written here under its mutex, which is
 * not held during calls to the signaling service.
 */
#include "common/hex.h"
#include "common/unicode_text.h"
#include "launcher/launcher_actions.h"
#include "launcher/launcher_shell.h"
#include "launcher/status_loop_texts.h"
#include "launcher/worker_records.h"
#include "signaling/client.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "store/library.h"
#include "store/session_lease.h"
#include "transport/host_identity.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace loomview::launcher {
namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr std::string_view kHostReadyPrefix = "Host ready ";
constexpr std::string_view kHostingOnPrefix = "Hosting on ";
constexpr std::string_view kWaitingForDevice = "Waiting for the approved device\u2026";

bool https_origin(const LauncherContext& l) { return l.client && l.client->address.starts_with("https://"); }

// At most max bytes, never ending inside a UTF-8 sequence.
std::string cut_at_utf8_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a character and moves left. With 319 one-byte letters, a two-byte character and
  // max 320, text[320] is that character's second byte, so end becomes 319 and the whole character
  // goes.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The port of "a.b.c.d:port" or "[v6]:port".
std::uint16_t endpoint_port(std::string_view endpoint) {
  const Error invalid("Invalid host endpoint");
  // The last colon is the separator, since a v6 address has colons of its own: "[::1]:9000" splits
  // into "[::1]" and "9000".
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) throw invalid;
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view port_text = endpoint.substr(colon + 1);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  std::uint16_t port = 0;
  const auto [end, rc] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The address error is checked here together with the port. The comparison with end refuses
  // trailing text such as "9000x", and a number above 65535 fails in from_chars because port has
  // 16 bits.
  if (ec || port_text.empty() || rc != std::errc() || end != port_text.data() + port_text.size()) throw invalid;
  return port;
}

// Returns nullopt for a line with neither prefix, which host_status_action shows as the reason the
// host did not start. A line that has the first prefix but malformed data after it throws instead.
// The second form carries just the endpoint, so the rest of HostReady stays empty.
std::optional<HostReady> readiness_of(std::string_view line) {
  if (line.starts_with(kHostReadyPrefix)) {
    try {
      return deserialize_host_ready(line.substr(kHostReadyPrefix.size()));
    } catch (const Error& e) {
      throw Error("Invalid host readiness", e);
    }
  }
  if (line.starts_with(kHostingOnPrefix)) return HostReady{std::string(line.substr(kHostingOnPrefix.size())), {}};
  return std::nullopt;
}

// A row whose session never got going: closed as failed, its lease gone.
void abandon_host_record(LauncherContext& l) {
  // Emptying the slot first means that a later host_stopped_action finds no record and cannot
  // close the row twice.
  std::optional<HostSessionRecord> record = std::exchange(l.host_session, std::nullopt);
  if (!record || !record->lease) return;
  try {
    store::finalize_session_record(l.store, record->controller_id, record->lease->history().history_id, 0,
                                   store::Status::failed, "session_error");
  } catch (const Error&) {
    // The start-up recovery closes it once the lease is gone.
  }
  // Outside the try, so the lease is given up even when the row could not be closed.
  record->lease->drop();
}

// A host that cannot start answers the request it took: the controller learns it at once instead
// of waiting for the request to time out. Best effort; a failure is logged.
void reject_undone_request(LauncherContext& l, const std::string& session_id, std::string_view category) {
  try {
    // A refusal carries no port and no access key. The Error is caught here so that the caller can
    // go on to rethrow the one that stopped the host.
    signaling::send_connection_decision(l.signaling(), session_id, false, 0, "");
  } catch (const Error& e) {
    append_launcher_log(l.data_dir, category, e, *l.clock);
  }
}

// Accepting a request once it is taken out of the state: the requester saved as a device when
// unknown, the history row begun, the host worker started; the decision waits for its readiness.
void host_request(ActionContext& c, const signaling::IncomingRequest& request) {
  LauncherContext& l = c.launcher;
  std::string name = cut_at_utf8_boundary(request.source_name, store::kMaxAccountNameBytes);
  const std::string email = cut_at_utf8_boundary(request.source_email, store::kMaxAccountEmailBytes);

  const std::vector<store::SavedDevice> devices = store::list_saved_devices(l.store, "");
  const bool saved = std::any_of(devices.begin(), devices.end(),
                                 [&](const store::SavedDevice& d) { return d.device_id == request.source_id; });
  if (!saved) {
    // Trimming is just for the test: a name of blanks becomes, for example, "Device 123-456-789",
    // while any other name is saved as it came, apart from the length cut.
    const std::string display = text::trim_white_space(name).empty()
                                    ? "Device " + store::format_device_id(request.source_id)
                                    : name;
    store::save_device(l.store, request.source_id, display, "", false);
  }

  store::SessionLease lease =
      store::begin_session_record(l.store, request.source_id, store::Direction::incoming, name, email);
  // The lease moves into the context before the try block, because abandon_host_record looks for
  // it there when a later step throws.
  l.host_session = HostSessionRecord{std::move(lease), request.source_id, l.clock->steady_now()};
  try {
    const std::string key = new_host_secret();
    HostRequest host;
    // The route proof asks for TLS on the direct listener, which only a TLS folder gives.
    if (https_origin(l)) {
      host.tls_directory = transport::launcher_tls_dir(l.data_dir);
      host.relay = signaling::relay_tunnel_url(*l.client, request.session_id, "host");
      // The proof needs both the requester's offer of direct TCP and this side's own setting. With
      // a plain HTTP address the TLS folder, the relay and the proof all stay unset.
      if (request.direct_tcp && signaling::direct_tcp_from_environment()) host.direct_proof = new_host_secret();
    }
    host.policy = l.access.host_policy;
    host.bind = "0.0.0.0:" + std::to_string(l.access.listen_port);
    host.password = key;
    host.attended_once = true;
    host.recording =
        automatic_recording_config(l.data_dir, l.access, c.action.automatic, request.source_id.text(), *l.clock);

    platform::OwnedFd input = spawn_host_worker(host, l.sender, l.worker_spawn);
    // Holding this descriptor keeps the worker hosting: resetting it closes the worker's input,
    // which the worker takes as the order to stop.
    l.host_worker = std::move(input);
    // The key given to the worker as its password is kept for the decision, so the controller
    // later receives the same one. It is stored after the spawn, so a failed start leaves no
    // decision behind.
    l.pending_host_decision = PendingHostDecision{request.session_id, key};
  } catch (const Error&) {
    abandon_host_record(l);
    throw;
  }
  // Reached once the worker runs, so a failed accept never shows the launcher as hosting.
  Lock lock(l.shared->mutex);
  LauncherState& s = l.shared->state;
  s.hosting = true;
  s.host_status = "Preparing accepted connection\u2026";
  s.status = "Preparing connection\u2026";
}

// Posts the accepting decision for a worker that reported readiness.
void post_acceptance(LauncherContext& l, const HostReady& ready, std::uint16_t port, const PendingHostDecision& decision) {
  const signaling::SignalingClient& client = l.signaling();
  std::string certificate;
  if (https_origin(l)) {
    // Read from the same folder that host_request gave the worker, so the controller is told the
    // certificate of the identity the worker loads. With plain HTTP the text stays empty.
    certificate = to_hex(transport::load_or_create_host_identity(transport::launcher_tls_dir(l.data_dir)).cert_der);
  }
  signaling::send_connection_decision_with_certificate(client, decision.session_id, port, decision.access_key,
                                                       certificate, ready.direct);
}

}  // namespace

std::string new_host_secret() { return signaling::generate_device_token(); }

// The checks run before anything is changed, so a refused accept leaves the request on offer and
// the store untouched. Once the request has been taken, a failure is answered with a rejection and
// then rethrown.
Handled accept_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  if (!l.signed_in) throw Error("Sign in to accept remote connections");
  if (l.host_worker || !l.sessions.empty()) {
    throw Error("Disconnect outgoing sessions before accepting an incoming connection");
  }
  std::optional<signaling::IncomingRequest> request;
  {
    // The request is copied and the lock released at once: host_request locks the same mutex,
    // which is not recursive, so holding it across that call would deadlock.
    Lock lock(l.shared->mutex);
    request = l.shared->state.incoming;
  }
  if (!request) throw Error("Connection request is no longer pending");
  // The pending request may have been replaced since the user was shown one, and the newer one
  // must not be accepted by mistake.
  if (request->session_id != c.action.id) throw Error("Connection request changed");
  {
    Lock lock(l.shared->mutex);
    LauncherState& s = l.shared->state;
    s.incoming.reset();
    s.automatic_accept = false;
    s.revision += 1;
  }
  // Recorded before the worker starts, so the request counts as decided even when the start fails
  // and it is rejected.
  l.decided_requests.insert(request->session_id);
  try {
    host_request(c, *request);
  } catch (const Error&) {
    reject_undone_request(l, request->session_id, "accept");
    throw;
  }
  return Handled::refresh;
}

Handled reject_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  if (!l.signed_in) throw Error("Sign in to manage remote connections");
  std::optional<signaling::IncomingRequest> request;
  {
    Lock lock(l.shared->mutex);
    request = l.shared->state.incoming;
  }
  if (!request) throw Error("Connection request is no longer pending");
  // Posted before any state changes: if this throws, the request stays on offer and undecided, and
  // the user can try again.
  signaling::send_connection_decision(l.signaling(), request->session_id, false, 0, "");
  l.decided_requests.insert(request->session_id);
  Lock lock(l.shared->mutex);
  LauncherState& s = l.shared->state;
  s.incoming.reset();
  s.automatic_accept = false;
  s.status = "Connection rejected";
  return Handled::refresh;
}

Handled host_status_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  const std::string& line = c.action.comment;
  const std::optional<HostReady> ready = readiness_of(line);
  if (ready) {
    // A readiness line can arrive after the sign-out or after the worker's input was closed. It is
    // then refused before any decision is posted.
    if (!l.signed_in || !l.host_worker) throw Error("Host session is no longer authorized");
    const std::uint16_t port = endpoint_port(ready->endpoint);
    // Taking the decision out means it is posted at most once; a second readiness line finds none
    // and throws.
    std::optional<PendingHostDecision> decision = std::exchange(l.pending_host_decision, std::nullopt);
    if (!decision) throw Error("Missing accepted request");
    try {
      post_acceptance(l, *ready, port, *decision);
    } catch (const Error&) {
      // Nobody can reach this worker now: stop it, and its watcher reports the end.
      l.host_worker.reset();
      throw;
    }
    // Set after the post succeeded, so host_stopped_action reports an end just for sessions whose
    // acceptance was sent.
    l.host_signaling_session = decision->session_id;
  } else if (std::optional<PendingHostDecision> undone = std::exchange(l.pending_host_decision, std::nullopt)) {
    // The worker failed before readiness: the accepted request is answered with a rejection.
    reject_undone_request(l, undone->session_id, "host_status");
  }
  Lock lock(l.shared->mutex);
  LauncherState& s = l.shared->state;
  if (ready) {
    s.incoming.reset();
    s.host_status = "Host ready";
    s.status = std::string(kWaitingForDevice);
  } else {
    s.host_status = line.empty() ? "Host could not start" : line;
    s.status = s.host_status;
  }
  return Handled::refresh;
}

Handled host_stopped_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // Any other text counts as a failed end.
  const bool completed = c.action.comment == "completed";
  l.host_worker.reset();
  const std::optional<std::string> signaling_session = std::exchange(l.host_signaling_session, std::nullopt);
  if (signaling_session) {
    // Best effort: without the service the local row must still be closed and the lease dropped.
    try {
      signaling::post_connection_event(l.signaling(), *signaling_session, completed ? "disconnected" : "failed",
                                       completed ? "Remote session ended" : "Host session failed");
    } catch (const Error&) {
    }
  }
  {
    Lock lock(l.shared->mutex);
    LauncherState& s = l.shared->state;
    s.hosting = false;
    s.incoming.reset();
    s.automatic_accept = false;
    if (std::optional<HostSessionRecord> record = std::exchange(l.host_session, std::nullopt);
        record && record->lease) {
      const std::string history_id = record->lease->history().history_id;
      // The steady clock keeps the length right when the wall clock is changed. The count is held
      // at zero or above before it becomes unsigned, as a negative value would turn into a huge
      // one.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(l.clock->steady_now() - record->began);
      try {
        store::finalize_session_record(l.store, record->controller_id, history_id,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0)),
                                       completed ? store::Status::completed : store::Status::failed,
                                       completed ? "session_closed" : "session_error");
        // Without a signaling session there was no accepted controller that could send a comment.
        // A row that could not be closed is not watched either, since the exception skips this.
        if (signaling_session) {
          l.comment_watch.push_back(
              CommentWatch{record->controller_id, history_id, *signaling_session, l.clock->steady_now()});
        }
      } catch (const Error&) {
      }
      record->lease->drop();
    }
    // Other texts, such as "Host ready" or the reason for a failed start, are left on show.
    if ((s.host_status.size() > 10 && s.host_status.starts_with(kHostingOnPrefix)) ||
        s.host_status == "Stopping host\u2026") {
      s.host_status = "Host stopped";
    }
    // A host stopped because the sign-in ended (expired, or an update is required) leaves the
    // status that says why.
    if (l.signed_in) s.status = s.host_status;
  }
  // Done after the row is closed and the mutex released. A desktop that refuses to lock is logged
  // and does not fail the action.
  if (completed && l.access.lock_after_session) {
    try {
      lock_workstation(l.desktop_shell());
    } catch (const Error& e) {
      append_launcher_log(l.data_dir, "lock_after_session", e, *l.clock);
    }
  }
  return Handled::refresh;
}

}  // namespace loomview::launcher
