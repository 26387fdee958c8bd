/*
 * Runs the launcher's background work in passes. A pass makes the server polls that are due, waits
 * for at most one action and carries it out. The loop's own data, such as the client, the session
 * table and the timers, lives in the context and is used without a lock, while the page's state is
 * shared and changed only under its mutex. Server calls are made outside that mutex, so a slow
 * server does not hold up the page. Changes to the page's state raise its revision. Startup must
 * load the context before the first pass.
 */
#include "launcher/status_loop.h"

#include "common/unicode_text.h"
#include "launcher/status_loop_texts.h"
#include "signaling/client.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"
#include "signaling/devices.h"
#include "signaling/exchange.h"
#include "signaling/update_notice.h"
#include "store/identity.h"
#include "store/library.h"

#include <algorithm>

namespace loomview::launcher {
namespace {

using Lock = std::unique_lock<std::mutex>;

// The lock lasts as long as the caller's variable. The mutex is not recursive, so a function that
// holds it must not call this again.
Lock lock_state(LauncherContext& c) { return Lock(c.shared->mutex); }

// Ends what this computer runs: the host worker, the outgoing sessions (closing an input pipe
// stops its worker) and an accepted request that is still being prepared.
void stop_all_sessions(LauncherContext& c) {
  c.host_worker.reset();
  c.sessions.clear();
  c.pending_host_decision.reset();
}

// Uses the steady clock, so a change of the system time does not matter. Exactly one full period
// counts as due.
bool due(const LauncherContext& c, SteadyTime last, std::chrono::seconds period) {
  return c.clock->steady_now() - last >= period;
}

// Needs a client but no sign-in. When the check fails or brings no notice, an earlier notice
// stays, so a required update is not forgotten.
void update_check(LauncherContext& c) {
  if (!due(c, c.last_update_check, kUpdatePeriod)) return;
  if (c.client) {
    std::optional<signaling::ClientUpdate> notice;
    try {
      notice = signaling::check_client_update(*c.client);
    } catch (const Error&) {
    }
    if (notice) {
      // A required update also makes the pass treat the computer as signed out, which stops
      // registration and the polls for requests and presence.
      if (notice->required) stop_all_sessions(c);
      auto lock = lock_state(c);
      c.shared->state.update = std::move(notice);
      c.shared->state.revision += 1;
    }
  }
  // Set after a failure too, so an unreachable server is asked once per period and not on each
  // pass.
  c.last_update_check = c.clock->steady_now();
}

// Ends the sessions and clears the account from the page, but keeps the name and address as the
// last account so that they can be offered at the next sign-in.
void drop_expired_sign_in(LauncherContext& c) {
  stop_all_sessions(c);
  auto lock = lock_state(c);
  LauncherState& s = c.shared->state;
  s.authenticated = false;
  s.last_account_name = std::move(s.account_name);
  s.last_account_email = std::move(s.account_email);
  s.account_name.clear();
  s.account_email.clear();
  s.incoming.reset();
  s.registered_devices.clear();
  s.online_devices.clear();
  s.active_sessions.clear();
  // The table is empty now; busy must say so too.
  s.busy = false;
  s.automatic_accept = false;
  s.hosting = false;
  s.status = std::string(signaling::kLoginExpiredText);
  s.api_status = "Login required";
  s.revision += 1;
}

// False when the login expired and the next pass must begin at once.
bool registration(LauncherContext& c) {
  if (!c.signed_in || !due(c, c.last_registration, kRegistrationPeriod)) return true;
  std::optional<store::DeviceId> id;
  std::optional<std::vector<signaling::RegisteredDevice>> devices;
  std::optional<Error> failure;
  try {
    id = c.machine ? signaling::register_device(*c.client, 0, *c.machine) : signaling::register_device(*c.client, 0);
    // The device list has its own try: its failure must not count as a failed registration, and
    // the list shown earlier then stays.
    try {
      devices = signaling::list_account_devices(*c.client);
    } catch (const Error&) {
    }
  } catch (const Error& e) {
    if (signaling::is_login_expired(e)) {
      // An expired login is not an outage: it is neither logged nor counted as the first failure.
      drop_expired_sign_in(c);
      c.last_registration = c.clock->steady_now();
      return false;
    }
    failure = e;
  }
  if (failure) append_launcher_log(c.data_dir, "registration", *failure, *c.clock);
  {
    auto lock = lock_state(c);
    LauncherState& s = c.shared->state;
    s.api_address = c.client->address;
    if (id) {
      s.identity = store::format_device_id(*id);
      if (devices) s.registered_devices = std::move(*devices);
      c.first_registration_failure.reset();
    } else if (!c.first_registration_failure) {
      // Only the first failure in a row sets the time. If registrations fail at 0 and again one
      // period later, the grace still counts from 0. A success clears it.
      c.first_registration_failure = c.clock->steady_now();
    }
    s.revision += 1;
  }
  c.last_registration = c.clock->steady_now();
  return true;
}

// Derives the text from how long registration has been failing: none gives "Ready", less than the
// grace "Reconnecting", and anything longer the waiting text. Signed out, the text is empty and
// the failure is forgotten, so the next sign-in starts without an old outage.
void signaling_status_text(LauncherContext& c) {
  std::string text;
  if (c.signed_in) {
    if (!c.first_registration_failure) {
      text = "Ready";
    } else if (c.clock->steady_now() - *c.first_registration_failure < kReconnectGrace) {
      text = "Reconnecting\u2026";
    } else {
      text = "Service unavailable. Waiting to reconnect\u2026";
    }
  } else {
    c.first_registration_failure.reset();
  }
  auto lock = lock_state(c);
  // Compared first, so that passes without a change do not raise the revision.
  if (c.shared->state.api_status != text) {
    c.shared->state.api_status = std::move(text);
    c.shared->state.revision += 1;
  }
}

bool listed_controller(const AccessConfig& access, const store::DeviceId& id) {
  return std::find(access.controller_ids.begin(), access.controller_ids.end(), id) != access.controller_ids.end();
}

// Offers at most one incoming request at a time. If the server lists A, already decided, and B,
// then A is filtered out and B is offered, provided that nothing is hosted and no outgoing session
// runs. A failed poll changes nothing, so a short outage does not withdraw the request on the
// page.
void pending_requests(LauncherContext& c) {
  if (!c.signed_in || !due(c, c.last_pending_poll, kPendingPeriod)) return;
  std::optional<std::vector<signaling::IncomingRequest>> polled;
  try {
    polled = signaling::poll_pending_requests(*c.client);
  } catch (const Error&) {
  }
  std::optional<std::string> accept_id;
  if (polled) {
    // A request decided here is not offered again, however long the server lists it.
    std::set<std::string> still_listed_decided;
    for (const auto& r : *polled) {
      if (c.decided_requests.contains(r.session_id)) still_listed_decided.insert(r.session_id);
    }
    // Ids the server no longer lists are forgotten, which keeps the set from growing for as long
    // as the launcher runs.
    c.decided_requests = std::move(still_listed_decided);
    std::erase_if(*polled, [&](const signaling::IncomingRequest& r) { return c.decided_requests.contains(r.session_id); });
    auto lock = lock_state(c);
    LauncherState& s = c.shared->state;
    const bool still_listed =
        s.incoming && std::any_of(polled->begin(), polled->end(),
                                  [&](const auto& r) { return r.session_id == s.incoming->session_id; });
    // A request that is still listed is left alone, so its automatic acceptance is sent once and
    // not again at each poll.
    if (!c.host_worker && !still_listed) {
      if (s.incoming) {
        s.incoming.reset();
        s.automatic_accept = false;
        s.revision += 1;
      }
      // An outgoing session keeps new requests from being offered, but one already on the page
      // stays until the server drops it.
      if (c.sessions.empty() && !polled->empty()) {
        s.incoming = polled->front();
        s.revision += 1;
        const bool automatic =
            c.access.mode == AccessMode::accept_all || listed_controller(c.access, s.incoming->source_id);
        s.automatic_accept = automatic;
        if (automatic) accept_id = s.incoming->session_id;
      }
    }
  }
  if (accept_id) {
    Action accept = internal_action("accept");
    accept.id = *accept_id;
    accept.automatic = true;
    // Must not wait for room: this loop is the one that takes actions off the queue, so waiting
    // here could last for good. If the action cannot be queued, the request stays on the page
    // without the automatic mark.
    if (try_send_launcher_event(c.sender, accept) != TrySend::sent) {
      auto lock = lock_state(c);
      c.shared->state.automatic_accept = false;
    }
  }
  c.last_pending_poll = c.clock->steady_now();
}

void presence(LauncherContext& c) {
  if (!c.signed_in || !due(c, c.last_presence_poll, kPresencePeriod)) return;
  std::vector<store::DeviceId> ids;
  {
    // Copies the ids so that the query runs without the mutex.
    auto lock = lock_state(c);
    for (const auto& d : c.shared->state.devices) ids.push_back(d.device_id);
  }
  std::vector<store::DeviceId> online;
  try {
    online = signaling::query_presence(*c.client, ids);
  } catch (const Error&) {
    // After a failed query no device is shown as online, rather than keeping an answer that may be
    // out of date.
    online.clear();
  }
  {
    auto lock = lock_state(c);
    if (c.shared->state.online_devices != online) {
      c.shared->state.online_devices = std::move(online);
      c.shared->state.revision += 1;
    }
  }
  c.last_presence_poll = c.clock->steady_now();
}

// Follows the hosted session on the server only to show that the other side has connected. A
// failed poll leaves the state empty, which matches nothing, and other states do not change the
// status.
void tracked_session(LauncherContext& c) {
  if (!due(c, c.last_tracked_poll, kTrackedSessionPeriod)) return;
  if (c.host_signaling_session && c.client) {
    std::string state;
    try {
      state = signaling::poll_connection_status(*c.client, *c.host_signaling_session).state;
    } catch (const Error&) {
    }
    if (state == "CONNECTION_ESTABLISHED") {
      auto lock = lock_state(c);
      if (c.shared->state.status != kConnectedAccessing) {
        c.shared->state.status = std::string(kConnectedAccessing);
        c.shared->state.revision += 1;
      }
    }
  }
  c.last_tracked_poll = c.clock->steady_now();
}

// Store errors that no retry can mend: the comment is logged once and dropped.
bool refused_for_good(const Error& e) {
  const std::string& m = e.message();
  return m == "Comment is too long" || m == "Session history not found";
}

// Waits for comments that belong to finished history rows. A watch ends when its comment is
// stored, when the store refuses it for good, or when no comment has come within
// kCommentWatchLife.
void comment_watch(LauncherContext& c) {
  if (c.comment_watch.empty() || !due(c, c.last_comment_watch, kCommentWatchPeriod)) return;
  std::vector<CommentWatch> keep;
  // Takes the whole list out, so entries can be moved to keep while the loop runs. The survivors
  // are put back at the end.
  for (auto& w : std::exchange(c.comment_watch, {})) {
    std::optional<std::string> comment;
    if (c.client) {
      try {
        comment = signaling::get_connection_comment(*c.client, w.session_id);
      } catch (const Error&) {
      }
    }
    if (comment) {
      try {
        store::set_history_comment(c.store, w.device_id, w.history_id, *comment);
      } catch (const Error& e) {
        // A busy or unreadable store is retried quietly after the first line.
        const bool first = !w.store_failed;
        if (first || refused_for_good(e)) append_launcher_log(c.data_dir, "incoming_comment", e, *c.clock);
        if (!refused_for_good(e)) {
          w.store_failed = true;
          // Kept whatever its age, because the comment exists and only the store was not ready. It
          // is fetched again next time.
          keep.push_back(std::move(w));
        }
        continue;
      }
      std::vector<store::SavedDevice> devices;
      try {
        devices = store::list_saved_devices(c.store, "");
      } catch (const Error&) {
      }
      auto lock = lock_state(c);
      LauncherState& s = c.shared->state;
      s.devices = std::move(devices);
      // The row may not be among those on the page, in which case only the store has changed. The
      // store gets the raw text and the page the trimmed one.
      for (auto& row : s.history) {
        if (row.history_id != w.history_id) continue;
        row.comment = std::string(text::trim_white_space(*comment));
        row.comment_pending = false;
      }
      s.revision += 1;
      continue;
    }
    if (c.clock->steady_now() - w.added < kCommentWatchLife) keep.push_back(std::move(w));
  }
  c.comment_watch = std::move(keep);
  c.last_comment_watch = c.clock->steady_now();
}

// Runs one action and turns a thrown error into a log line and a readable status. An error does
// not leave this function, so a failed action does not end the loop.
void carry_out(LauncherContext& c, Action action) {
  // Copied first, because the action is moved into the context below and both are still needed
  // after a failure.
  const std::string name = action.action;
  const std::string session_id = action.session_id;
  std::optional<Error> failure;
  try {
    ActionContext context{std::move(action), c};
    handle_launcher_action(context);
  } catch (const Error& e) {
    failure = e;
  }
  // A status report that could not be handled ends its session. This must come before the table is
  // published, or the page would still list it.
  if (failure && name == "connection_status") c.sessions.erase(session_id);
  {
    auto lock = lock_state(c);
    // Done after a failure too, since the handler may have changed the table before it threw.
    publish_sessions(c.shared->state, c.sessions);
    c.shared->state.revision += 1;
  }
  if (failure) {
    append_launcher_log(c.data_dir, name, *failure, *c.clock);
    std::string shown = humanize_launcher_error(name, failure->message());
    auto lock = lock_state(c);
    c.shared->state.status = std::move(shown);
    c.shared->state.revision += 1;
  }
  {
    auto lock = lock_state(c);
    // Counted last, so whoever waits for the count to rise finds the sessions and the status of
    // this action already in place.
    c.shared->actions_carried_out += 1;
  }
  c.shared->changed.notify_all();
}

}  // namespace

// Opened at first use and then kept. If opening throws, nothing is stored and the next call tries
// again.
platform::Clipboard& LauncherContext::desktop_clipboard() {
  if (!clipboard) {
    if (!open_clipboard) throw Error("No clipboard is available");
    clipboard = open_clipboard();
  }
  return *clipboard;
}

// Prefers the error from opening the client, so an action that needs it reports the real cause.
signaling::SignalingClient& LauncherContext::signaling() {
  if (!client) throw client_error ? *client_error : Error("The signaling client is not open");
  return *client;
}

// The caller must hold the state's mutex. The revision is left to the caller.
void publish_access_settings(LauncherState& s, const AccessSettingsView& v) {
  s.access_mode = v.access_mode;
  s.access_ids = v.access_ids;
  s.record_auto_sessions = v.record_auto_sessions;
  s.recording_fps = v.recording_fps;
  s.recording_directory = v.recording_directory;
  s.listen_port = v.listen_port;
  s.allow_input = v.allow_input;
  s.allow_clipboard = v.allow_clipboard;
  s.allow_files = v.allow_files;
  s.lock_after_session = v.lock_after_session;
}

// Rebuilds the list from the table, so the caller must hold the mutex. The sort is stable, so
// sessions to one device keep the table's order. The page is busy once the count reaches
// kMaxOutgoingSessions.
void publish_sessions(LauncherState& s, const SessionTable& table) {
  s.active_sessions.clear();
  for (const auto& [id, entry] : table) s.active_sessions.push_back(ActiveSession{id, entry.device_id, entry.status});
  std::stable_sort(s.active_sessions.begin(), s.active_sessions.end(),
                   [](const ActiveSession& a, const ActiveSession& b) { return a.device_id.text() < b.device_id.text(); });
  s.busy = s.active_sessions.size() >= kMaxOutgoingSessions;
}

// Prepares the context and the first state of the page. A client that cannot be opened does not
// stop the start: its error is kept and the local library is still loaded.
void load_launcher_startup(LauncherContext& c) {
  try {
    c.client = c.machine ? signaling::open_signaling_client(c.data_dir, *c.machine)
                         : signaling::open_signaling_client(c.data_dir);
  } catch (const Error& e) {
    c.client_error = e;
  }
  c.access = load_access_config(c.data_dir);
  const SteadyTime now = c.clock->steady_now();
  // Counts as 60 seconds old, so the first check comes after the rest of kUpdatePeriod. The next
  // three timers are set back by a full period and are due on the first pass, while the last two
  // start now and wait out theirs.
  c.last_update_check = now - std::chrono::seconds(60);
  c.last_registration = now - kRegistrationPeriod;
  c.last_pending_poll = now - kPendingPeriod;
  c.last_presence_poll = now - kPresencePeriod;
  c.last_tracked_poll = now;
  c.last_comment_watch = now;
  c.store = store::new_local_store(c.data_dir);

  std::vector<store::SavedDevice> devices;
  std::vector<store::History> pending;
  try {
    store::load_identity(c.data_dir);
    devices = store::list_saved_devices(c.store, "");
    pending = store::recover_interrupted_sessions(c.store);
  } catch (const Error& e) {
    auto lock = lock_state(c);
    c.shared->state.status = e.what();
    // Without the identity and the library there is nothing to show, so the status keeps the error
    // and "Ready" is not written.
    return;
  }
  const std::string last = describe_last_connection(devices);
  const AccessSettingsView view = access_settings_view(c.access, c.data_dir);
  auto lock = lock_state(c);
  LauncherState& s = c.shared->state;
  // Shows the id saved with the client until a registration confirms it, or a waiting text if
  // there is none.
  s.identity = (c.client && c.client->id) ? store::format_device_id(*c.client->id) : "Acquiring ID\u2026";
  s.devices = std::move(devices);
  s.last_connection = last;
  s.pending = std::move(pending);
  publish_access_settings(s, view);
  if (c.client) {
    s.last_account_name = c.client->last_account_name;
    s.last_account_email = c.client->last_account_email;
    if (c.client->user) {
      s.authenticated = true;
      s.account_name = c.client->user->name;
      s.account_email = c.client->user->email;
    }
  }
  s.status = "Ready";
  s.revision += 1;
}

// Runs one pass. The update check comes first because it decides whether this computer counts as
// signed in, which the steps after it read. A wait of zero or less takes an action only if one is
// already there.
PassEnd run_status_pass(LauncherContext& c, std::chrono::steady_clock::duration wait) {
  update_check(c);
  {
    auto lock = lock_state(c);
    c.update_required = c.shared->state.update && c.shared->state.update->required;
  }
  // Worked out once per pass. An action that signs in or out at the end of a pass takes effect
  // here in the next one.
  c.signed_in = c.client && c.client->signed_in() && !c.update_required;
  // Returns before an action is taken, so actions in the queue wait for the next pass and then see
  // the signed-out state.
  if (!registration(c)) return PassEnd::login_expired;
  signaling_status_text(c);
  pending_requests(c);
  presence(c);
  tracked_session(c);
  comment_watch(c);

  std::optional<Action> action;
  if (wait <= std::chrono::steady_clock::duration::zero()) {
    bool closed = false;
    action = c.receiver.try_receive(&closed);
    // The closed flag counts only when no action was received, so an action in hand is still
    // carried out.
    if (!action) return closed ? PassEnd::closed : PassEnd::idle;
  } else {
    auto [status, value] = c.receiver.receive_for(wait);
    if (status == ReceiveStatus::closed) return PassEnd::closed;
    if (status == ReceiveStatus::timed_out) return PassEnd::idle;
    action = std::move(value);
  }
  carry_out(c, std::move(*action));
  return PassEnd::action;
}

// Ends only when the action queue is closed. After an idle wait, an action or an expired login the
// next pass begins at once.
void run_launcher_status_loop(LauncherContext& c) {
  while (run_status_pass(c, kActionWait) != PassEnd::closed) {
  }
}

}  // namespace loomview::launcher
