/*
 * Decides from a parsed head which route a request reaches, and whether an /action request may go
 * on. match_route compares the raw path with a fixed table; for /action, the head is checked
 * first, then the body, whose errors become a status and a reason, and then the action's name
 * against the launcher's table. All of it is free of state: the sign-in status is passed in.
 */
#include "web_ui/ui_routes.h"

#include "common/media_type.h"
#include "common/strict_json.h"
#include "launcher/action_table.h"

#include <array>

namespace loomview::web_ui {
namespace {

struct RouteEntry {
  std::string_view path;
  std::string_view method;
  UiRoute route;
};

// Each path appears once, so match_route can answer 405 at the first path that fits without
// looking for another method.
constexpr std::array<RouteEntry, 5> kRoutes = {{
    {"/", "GET", UiRoute::page},
    {"/bridge.js", "GET", UiRoute::bridge},
    {"/favicon.ico", "GET", UiRoute::favicon},
    {"/state", "GET", UiRoute::state},
    {"/action", "POST", UiRoute::action},
}};

}  // namespace

RouteLookup match_route(const RequestHead& head) {
  std::string_view path = request_path(head.target);
  for (const auto& entry : kRoutes) {
    if (entry.path != path) continue;
    if (entry.method != head.method) return {std::nullopt, 405};
    return {entry.route, 200};
  }
  return {std::nullopt, 404};
}

std::string_view route_content_type(UiRoute route) {
  switch (route) {
    case UiRoute::page:
      return "text/html; charset=utf-8";
    case UiRoute::bridge:
      return "text/javascript; charset=utf-8";
    case UiRoute::favicon:
      return "image/x-icon";
    case UiRoute::state:
    case UiRoute::action:
      return "application/json";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about a new route.
  return "application/octet-stream";
}

bool match_ui_action(std::string_view name) {
  const launcher::ActionEntry* entry = launcher::find_launcher_action(name);
  return entry && entry->from_page;
}

ActionGate gate_ui_action(std::string_view name, bool authenticated) {
  if (!authenticated) {
    // Signed out, a name needs both flags: one meant for signed-out use but not for the page is
    // still refused.
    const launcher::ActionEntry* entry = launcher::find_launcher_action(name);
    return entry && entry->from_page && entry->signed_out ? ActionGate::submit : ActionGate::refused;
  }
  // The pickers are caught ahead of the table lookup, so they get their own gate whatever the
  // table says of them.
  if (name == "view_recordings") return ActionGate::view_recordings;
  if (name == "choose_recording_folder") return ActionGate::choose_recording_folder;
  return match_ui_action(name) ? ActionGate::submit : ActionGate::refused;
}

std::optional<BodyRefusal> action_head_refusal(const RequestHead& head) {
  auto type = head.single("content-type");
  // A repeated Content-Type also ends here, since single gives nothing for it.
  if (!type || !is_json_content_type(*type)) return BodyRefusal{415, std::string(kReasonContentType)};
  // A length of exactly 65536 passes, and a saturated one is refused. A chunked request has no
  // length to check here.
  if (head.content_length && *head.content_length > kMaxBodyBytes) {
    return BodyRefusal{413, std::string(kReasonBuffer) + ": length limit exceeded"};
  }
  return std::nullopt;
}

BodyRefusal body_refusal_of(const Error& error) {
  if (error.find_kind<JsonErrorKind>() == JsonErrorKind::syntax) {
    return BodyRefusal{400, std::string(kReasonSyntax) + ": " + error.message()};
  }
  return BodyRefusal{422, std::string(kReasonShape) + ": " + error.message()};
}

}  // namespace loomview::web_ui
