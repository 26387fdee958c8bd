/*
 * Turns a JSON body into an Action and supplies the bounded queue that carries actions to their
 * receiver. parse_action_json starts from a default Action and overwrites just the members the
 * body gives, so absent ones keep the defaults declared in the struct. A value of the wrong type
 * or range throws, so no half-filled Action is returned.
 */
#include "launcher/action_queue.h"

#include "common/strict_json.h"
#include "launcher/access_settings.h"

#include <array>

namespace loomview::launcher {
namespace {

// The order is part of the input format: an array body is matched by position, so index 1 is
// action and index 3 is name. Moving a key would silently change what such a body means.
constexpr std::array<std::string_view, 17> kActionKeys = {
    "policy", "action", "id", "name", "notes", "password", "session_id", "history_id", "comment",
    "enabled", "fps", "automatic", "port", "allow_input", "allow_clipboard", "allow_files", "lock_after_session"};

void read_text(const JsonRecord& r, std::string_view key, std::string& out) {
  if (const auto v = r.defaulted(key)) out = v->string();
}

void read_flag(const JsonRecord& r, std::string_view key, bool& out) {
  if (const auto v = r.defaulted(key)) out = v->boolean();
}

// Null counts as not given here, while read_flag passes it on to boolean(). The optional thus
// keeps three states: unset, true and false.
void read_optional_flag(const JsonRecord& r, std::string_view key, std::optional<bool>& out) {
  if (const auto v = r.defaulted(key); v && !v->is_null()) out = v->boolean();
}

}  // namespace

Action internal_action(std::string name) {
  Action a;
  a.action = std::move(name);
  return a;
}

Action parse_action_json(std::string_view body) {
  const JsonValue value = parse_json(body);
  const JsonRecord r(JsonView(value), "struct Action", kActionKeys);
  Action a;
  if (const auto v = r.defaulted("policy")) a.policy = read_host_policy(*v);
  read_text(r, "action", a.action);
  read_text(r, "id", a.id);
  read_text(r, "name", a.name);
  read_text(r, "notes", a.notes);
  read_text(r, "password", a.password);
  read_text(r, "session_id", a.session_id);
  read_text(r, "history_id", a.history_id);
  read_text(r, "comment", a.comment);
  read_flag(r, "enabled", a.enabled);
  // The target type sets the range: 255 is accepted, 256 throws instead of wrapping to 0.
  if (const auto v = r.defaulted("fps")) a.fps = v->integer<std::uint8_t>();
  read_flag(r, "automatic", a.automatic);
  if (const auto v = r.defaulted("port")) a.port = v->integer<std::uint16_t>();
  read_optional_flag(r, "allow_input", a.allow_input);
  read_optional_flag(r, "allow_clipboard", a.allow_clipboard);
  read_optional_flag(r, "allow_files", a.allow_files);
  read_optional_flag(r, "lock_after_session", a.lock_after_session);
  return a;
}

Channel<Action> make_action_queue() { return make_channel<Action>(kActionQueueCapacity); }

bool send_launcher_event(const ActionSender& sender, Action action) { return sender.send(std::move(action)); }

TrySend try_send_launcher_event(const ActionSender& sender, Action& action) { return sender.try_send(action); }

}  // namespace loomview::launcher
