/*
 * Carries out the account actions: sign-in by emailed code or through a browser, sign-out, the
 * list of registered devices and the change of the signaling address. Server calls are made
 * without the shared mutex, which is taken only to write the page's state. Both ways of signing in
 * end in one helper that also makes the registration due, so the status loop registers this
 * computer on its next pass. The browser way takes two actions: one starts a watcher, and a later
 * one brings the account and reopens the client.
 */
#include "common/unicode_text.h"
#include "launcher/launcher_actions.h"
#include "launcher/launcher_shell.h"
#include "launcher/records_json.h"
#include "signaling/client.h"
#include "signaling/devices.h"
#include "signaling/sign_in.h"

namespace loomview::launcher {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Changes only A to Z. Bytes of other characters in UTF-8 text stay as they are, whatever the
// locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The status loop registers this computer on its next pass.
void make_registration_due(LauncherContext& l) { l.last_registration = l.clock->steady_now() - kRegistrationPeriod; }

bool running_sessions(const LauncherContext& l) { return static_cast<bool>(l.host_worker) || !l.sessions.empty(); }

// The account is signed in: the page shows it, and this computer registers on the next pass. A code
// sign-in also ends the wait for its code.
Handled signed_in(LauncherContext& l, const signaling::AccountUser& user, bool code_used) {
  {
    Lock lock(l.shared->mutex);
    LauncherState& s = l.shared->state;
    s.authenticated = true;
    if (code_used) s.otp_sent = false;
    s.account_name = user.name;
    s.account_email = user.email;
    s.status = "Signed in";
  }
  make_registration_due(l);
  return Handled::refresh;
}

// The order matters: the device is unregistered while the client is still signed in, and the page
// is cleared only after the server call. If that call throws, the page still shows the account.
Handled sign_out(ActionContext& c, bool everywhere) {
  LauncherContext& l = c.launcher;
  if (running_sessions(l)) throw Error(std::string(kDisconnectBeforeSignOut));
  signaling::SignalingClient& client = l.signaling();
  try {
    signaling::unregister_device(client);
  } catch (const Error&) {
    // Signing out goes on without it.
  }
  if (everywhere) {
    signaling::revoke_sessions(client);
  } else {
    signaling::sign_out(client);
  }
  // An accepted request still being prepared does not count as a running session above, so it does
  // not block the sign-out and must be dropped here.
  l.pending_host_decision.reset();
  Lock lock(l.shared->mutex);
  LauncherState& s = l.shared->state;
  s.authenticated = false;
  s.otp_sent = false;
  s.last_account_name = std::move(s.account_name);
  s.last_account_email = std::move(s.account_email);
  // A moved-from string has no specified content, so it is cleared explicitly.
  s.account_name.clear();
  s.account_email.clear();
  s.registered_devices.clear();
  s.online_devices.clear();
  s.incoming.reset();
  s.automatic_accept = false;
  s.status = "Signed out";
  return Handled::refresh;
}

}  // namespace

bool is_valid_registration(std::string_view name_text, std::string_view email_text) {
  const std::string_view name = text::trim_white_space(name_text);
  const std::string_view email = text::trim_white_space(email_text);
  if (name.empty() || name.size() > 100) return false;
  if (email.empty() || email.size() > 254) return false;
  if (text::split_words(email).size() != 1) return false;  // white space inside
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = email.substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos) return false;
  if (domain.find('.') == std::string_view::npos || domain.front() == '.') return false;
  return email.back() != '.';
}

Handled request_otp_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  const Action& a = c.action;
  if (!is_valid_registration(a.name, a.id)) throw Error(std::string(kInvalidRegistration));
  {
    // Written before the request goes out, so the page offers the code entry meanwhile. A failed
    // request does not take otp_sent back. The block ends the lock before the network call.
    Lock lock(l.shared->mutex);
    LauncherState& s = l.shared->state;
    s.last_account_name = std::string(text::trim_white_space(a.name));
    s.last_account_email = ascii_lower(text::trim_white_space(a.id));
    s.otp_sent = true;
    s.status = "Sending verification code\u2026";
  }
  signaling::request_otp(l.signaling(), a.name, a.id);
  Lock lock(l.shared->mutex);
  l.shared->state.status = "Verification code sent. Check your email.";
  return Handled::refresh;
}

Handled verify_otp_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // The action's id holds the email address and its comment holds the code. A refused code throws
  // here, so otp_sent stays set and the user can try another.
  const signaling::AccountUser user = signaling::verify_otp(l.signaling(), c.action.id, c.action.comment);
  return signed_in(l, user, true);
}

Handled reset_otp_action(ActionContext& c) {
  // The remembered name and address stay, so only the wait for the code ends.
  Lock lock(c.launcher.shared->mutex);
  c.launcher.shared->state.otp_sent = false;
  return Handled::refresh;
}

Handled social_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // A copy, because it moves into the watcher, which goes on after this handler has returned.
  signaling::SignalingClient client = l.signaling();
  const signaling::SocialStart flow = signaling::start_social_login(client, c.action.id);
  // The address comes from the server: only a web address reaches the browser.
  open_in_browser(l.desktop_shell(), flow.url);
  // Started last: if the server call or the opening of the browser throws, no watcher is left
  // waiting for a login that cannot happen.
  start_watcher([sender = l.sender, client = std::move(client), id = flow.flow_id]() mutable {
    wait_for_social_login(sender, std::move(client), id);
  });
  Lock lock(l.shared->mutex);
  l.shared->state.status = "Complete login in your browser\u2026";
  return Handled::refresh;
}

Handled social_complete_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // Read before the client is touched, so a text without a proper account throws and leaves the
  // present client in place.
  const signaling::AccountUser user = deserialize_account_user(c.action.comment);
  // The watcher stored the sign-in with its own copy; this one must read it back.
  try {
    l.client = l.machine ? signaling::open_signaling_client(l.data_dir, *l.machine)
                         : signaling::open_signaling_client(l.data_dir);
    l.client_error.reset();
  } catch (const Error& e) {
    l.client.reset();
    // Kept for signaling(), which throws it when a later action needs the client.
    l.client_error = e;
  }
  return signed_in(l, user, false);
}

Handled logout_action(ActionContext& c) { return sign_out(c, false); }
Handled logout_all_action(ActionContext& c) { return sign_out(c, true); }

Handled registered_devices_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // Fetched before the lock. On an error the list shown earlier stays.
  std::vector<signaling::RegisteredDevice> devices = signaling::list_account_devices(l.signaling());
  Lock lock(l.shared->mutex);
  l.shared->state.registered_devices = std::move(devices);
  l.shared->state.status = "Registered devices refreshed";
  return Handled::refresh;
}

Handled configure_api_action(ActionContext& c) {
  LauncherContext& l = c.launcher;
  // Checked before the address is looked at, so a refused change leaves the client as it was.
  if (running_sessions(l)) throw Error(std::string(kStopBeforeApiChange));
  signaling::set_signaling_address(l.signaling(), c.action.notes);
  {
    Lock lock(l.shared->mutex);
    // Stays until a registration succeeds and writes the id over it.
    l.shared->state.identity = "Awaiting API registration";
  }
  make_registration_due(l);
  return Handled::refresh;
}

}  // namespace loomview::launcher
