#include "web_ui/ui_routes.h"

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

constexpr std::array<RouteEntry, 5> kRoutes = {{
    {"/", "GET", UiRoute::page},
    {"/bridge.js", "GET", UiRoute::bridge},
    {"/favicon.ico", "GET", UiRoute::favicon},
    {"/state", "GET", UiRoute::state},
    {"/action", "POST", UiRoute::action},
}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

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
  return "application/octet-stream";
}

bool is_json_content_type(std::string_view value) {
  std::string media = lowered(value.substr(0, value.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
  constexpr std::string_view kPrefix = "application/";
  if (media.rfind(kPrefix, 0) != 0) return false;
  std::string_view subtype = std::string_view(media).substr(kPrefix.size());
  if (subtype.empty() || subtype.find('/') != std::string_view::npos) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
}

bool match_ui_action(std::string_view name) {
  const launcher::ActionEntry* entry = launcher::find_launcher_action(name);
  return entry && entry->from_page;
}

ActionGate gate_ui_action(std::string_view name, bool authenticated) {
  if (!authenticated) {
    const launcher::ActionEntry* entry = launcher::find_launcher_action(name);
    return entry && entry->from_page && entry->signed_out ? ActionGate::submit : ActionGate::refused;
  }
  if (name == "view_recordings") return ActionGate::view_recordings;
  if (name == "choose_recording_folder") return ActionGate::choose_recording_folder;
  return match_ui_action(name) ? ActionGate::submit : ActionGate::refused;
}

std::optional<BodyRefusal> action_head_refusal(const RequestHead& head) {
  auto type = head.single("content-type");
  if (!type || !is_json_content_type(*type)) return BodyRefusal{415, std::string(kReasonContentType)};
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
