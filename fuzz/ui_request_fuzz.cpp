// Any bytes as one request to the UI server: the head parser, the guard, the route and, for an
// /action post, the body checks and the action gate. Nothing may crash, and what the parser
// accepts must hold together.

#include "common/strict_json.h"
#include "web_ui/request_guard.h"
#include "web_ui/request_head.h"
#include "web_ui/ui_routes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace loomview::web_ui;

const GuardIdentity& identity() {
  static const GuardIdentity id = make_guard_identity(4711, std::string(64, 'a'), std::string(64, 'b'));
  return id;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeadParse parsed = parse_request_head(bytes);
  if (parsed.status != HeadStatus::complete) return 0;
  check(parsed.head_bytes <= bytes.size() && parsed.head_bytes <= kMaxHeadBytes);
  check(!(parsed.head.chunked && parsed.head.content_length));
  const RequestHead& head = parsed.head;
  for (const auto& f : head.fields) {
    for (char c : f.name) check(!(c >= 'A' && c <= 'Z'));
  }
  std::optional<int> refusal = guard_refusal(head, identity(), false);
  check(guard_refusal(head, identity(), true) == 503);
  RouteLookup route = match_route(head);
  std::string_view path = request_path(head.target);
  // A request that reaches /state or /action passed the token check.
  if (!refusal && (route.route == UiRoute::state || route.route == UiRoute::action)) {
    check(check_bearer_token(head, identity()));
  }
  if (refusal || route.route != UiRoute::action) return 0;
  check(path == "/action");
  if (action_head_refusal(head)) return 0;
  std::string_view body = bytes.substr(parsed.head_bytes);
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  if (action_syntax_refusal(body)) return 0;
  loomview::JsonValue value = loomview::parse_json(body);
  if (value.kind() != loomview::JsonValue::Kind::object) return 0;
  for (const auto& m : value.as_object()) {
    if (m.key == "action" && m.value.kind() == loomview::JsonValue::Kind::string) {
      const std::string& name = m.value.as_string();
      ActionGate out = gate_ui_action(name, false);
      ActionGate in = gate_ui_action(name, true);
      if (out == ActionGate::submit) check(in == ActionGate::submit);
      if (in == ActionGate::submit) check(match_ui_action(name));
    }
  }
  return 0;
}
