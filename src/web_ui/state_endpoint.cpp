/*
 * Turns a launcher snapshot into the /state JSON after removing what the page may not see, turns
 * an /action body into an Action or a refusal, and tells from the last poll time whether a page is
 * open.
 */
#include "web_ui/state_endpoint.h"

#include "launcher/records_json.h"

namespace loomview::web_ui {

void redact_signed_out_state(launcher::LauncherState& state) {
  state.api_address.clear();
  // The address is cleared above this return so that it is withheld from signed-in pages too.
  if (state.authenticated) return;
  state.devices.clear();
  state.online_devices.clear();
  state.history.clear();
  state.pending.clear();
  state.registered_devices.clear();
  state.identity.clear();
  state.account_name.clear();
  state.account_email.clear();
}

std::optional<std::string> build_state_body(launcher::LauncherState snapshot) {
  // The snapshot was passed by value, so redaction leaves the caller's state alone.
  redact_signed_out_state(snapshot);
  std::string body;
  body.reserve(128);
  launcher::serialize_launcher_state(snapshot, body);
  if (body.size() > kMaxStateBodyBytes) return std::nullopt;
  return body;
}

std::variant<launcher::Action, BodyRefusal> read_page_action(std::string_view body) {
  try {
    return launcher::parse_action_json(body);
  } catch (const Error& e) {
    return body_refusal_of(e);
  }
}

bool browser_page_active(const LastPoll& last_poll, std::chrono::steady_clock::time_point now) {
  auto at = last_poll.get();
  if (!at) return false;
  // The cast drops fractions: 2999 ms counts as 2 and is active, 3000 ms is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() < 3;
}

}  // namespace loomview::web_ui
