// Any bytes as one request to the UI server: the head parser, the guard, the route and, for an
// /action post, the body read into an action and the action gate. Nothing may crash, and what the parser
// accepts must hold together.

#include "web_ui/request_guard.h"
#include "web_ui/request_head.h"
#include "web_ui/state_endpoint.h"
#include "web_ui/ui_routes.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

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
  std::string_view rest = bytes.substr(parsed.head_bytes);
  std::string body;
  if (head.chunked) {
    ChunkedBody decoded = decode_chunked(rest, kMaxBodyBytes);
    if (decoded.status != ChunkedStatus::complete) return 0;
    check(decoded.body.size() <= kMaxBodyBytes && decoded.consumed <= rest.size());
    body = std::move(decoded.body);
  } else {
    body = std::string(rest.substr(0, std::min<std::size_t>(rest.size(), head.content_length.value_or(0))));
  }
  auto read = read_page_action(body);
  if (const auto* body_refusal = std::get_if<BodyRefusal>(&read)) {
    check(body_refusal->status == 400 || body_refusal->status == 422);
    return 0;
  }
  const std::string& name = std::get<loomview::launcher::Action>(read).action;
  ActionGate out = gate_ui_action(name, false);
  ActionGate in = gate_ui_action(name, true);
  if (out == ActionGate::submit) check(in == ActionGate::submit);
  if (in == ActionGate::submit) check(match_ui_action(name));
  return 0;
}
