#include "web_ui/ui_routes.h"

#include "common/media_type.h"
#include "common/strict_json.h"

#include <algorithm>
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

constexpr std::array<std::string_view, 22> kPageActions = {
    "save",      "edit",      "skip",        "logout",      "accept",          "reject",
    "delete",    "history",   "comment",     "connect",     "copy_id",         "refresh",
    "reset_otp", "analytics", "verify_otp",  "logout_all",  "open_update",     "request_otp",
    "access_config", "history_comment", "registered_devices", "disconnect_session",
};

constexpr std::array<std::string_view, 4> kSignedOutActions = {"refresh", "reset_otp", "verify_otp", "request_otp"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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

bool match_ui_action(std::string_view name) { return contains(kPageActions, name); }

ActionGate gate_ui_action(std::string_view name, bool authenticated) {
  if (!authenticated) return contains(kSignedOutActions, name) ? ActionGate::submit : ActionGate::refused;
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
