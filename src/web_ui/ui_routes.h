#pragma once

// The five routes of the UI server and the rules of /action that need no running launcher: which
// request reaches which route, the content types, and which action names the page may post (the
// launcher's action table says which, signed in and signed out).

#include "common/error.h"
#include "web_ui/request_head.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::web_ui {

inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxStateBodyBytes = 4 * 1024 * 1024;

enum class UiRoute { page, bridge, favicon, state, action };

struct RouteLookup {
  std::optional<UiRoute> route;
  int status = 200;  // 404 or 405 when no route matched
};

// Same path function as the guard, so a spelling that dodges the token matches no route either.
RouteLookup match_route(const RequestHead& head);

std::string_view route_content_type(UiRoute route);

// Where a page action goes once its name is known.
enum class ActionGate {
  submit,                   // to the launcher's queue
  view_recordings,          // the native picker of recordings
  choose_recording_folder,  // the native folder picker
  refused,                  // 403
};

// The names the launcher's action table lets the page post, compared exactly.
bool match_ui_action(std::string_view name);

// Signed out, only the table's names for signed-out use; signed in, every page name and the two
// pickers, which the launcher's window serves.
ActionGate gate_ui_action(std::string_view name, bool authenticated);

// A refusal of an /action body: status and the plain-text reason.
struct BodyRefusal {
  int status = 400;
  std::string reason;
};

inline constexpr std::string_view kReasonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kReasonBuffer = "Failed to buffer the request body";
inline constexpr std::string_view kReasonSyntax = "Failed to parse the request body as JSON";
inline constexpr std::string_view kReasonShape = "Failed to deserialize the JSON body into the target type";

// 415 before 413: checked on the head alone, before any body byte is read.
std::optional<BodyRefusal> action_head_refusal(const RequestHead& head);

// The refusal for an error of the JSON reader: its syntax errors (not JSON, data after the value,
// ill-formed UTF-8) are 400, all else 422. The reader's texts name member paths, never input bytes.
BodyRefusal body_refusal_of(const Error& error);

}  // namespace loomview::web_ui
