/*
 * Carries comments and events about a paired connection to the signaling server and builds the
 * credentials for its relay tunnel. The three server calls identify the caller by device token and
 * session ID, sent in the JSON body for a POST and in the query for the GET, and share one short
 * timeout. The relay address is derived locally from the client's origin.
 */
#include "signaling/connection_events.h"

#include "common/web_url.h"
#include "signaling/client_request_body.h"
#include "signaling/exchange.h"

#include <array>
#include <chrono>

namespace loomview::signaling {
namespace {

// The order matters for the array form, where a value is matched to its key by position.
constexpr std::array<std::string_view, 4> kRelayKeys = {"url", "token", "session_id", "role"};
constexpr std::array<std::string_view, 2> kCommentKeys = {"available", "comment"};
constexpr auto kCallTimeout = std::chrono::seconds(3);
constexpr std::string_view kHttpsPrefix = "https://";

}  // namespace

void write_relay_credentials(JsonText& out, const RelayCredentials& c) {
  out.begin_object()
      .key("url")
      .string(c.url)
      .key("token")
      .string(c.token)
      .key("session_id")
      .string(c.session_id)
      .key("role")
      .string(c.role)
      .end_object();
}

RelayCredentials read_relay_credentials(const JsonView& view) {
  const JsonRecord r(view, "struct RelayCredentials", kRelayKeys);
  return {r.required("url").string(), r.required("token").string(), r.required("session_id").string(),
          r.required("role").string()};
}

CommentReply read_comment_reply(const JsonView& view) {
  // Unlike the relay credentials, this reply is accepted as an object and not as an array of
  // values.
  const JsonRecord r(view, "struct CommentReply", kCommentKeys, UnknownKeys::skip, RecordForms::object_only);
  return {r.required("available").boolean(), r.required("comment").string()};
}

void post_connection_comment(const SignalingClient& client, std::string_view session_id, std::string_view comment) {
  if (comment.size() > kMaxCommentBytes) throw Error(std::string(kCommentTooLong));
  RequestBody body;
  body.text("comment", comment).text("sessionId", session_id).text("token", client.token);
  // The content of the reply is ignored, but it still has to be JSON; an empty body fails the
  // call.
  request_json(client, "POST", "/api/connections/comment", body.get(), kCallTimeout, ignore_reply);
}

std::optional<std::string> get_connection_comment(const SignalingClient& client, std::string_view session_id) {
  const std::string path =
      "/api/connections/comment?token=" + form_value(client.token) + "&session_id=" + form_value(session_id);
  CommentReply reply = request_json(client, "GET", path, nullptr, kCallTimeout, read_comment_reply);
  // The flag decides, not the text: an empty comment marked available is returned as "", while
  // leftover text marked unavailable yields nothing.
  if (!reply.available) return std::nullopt;
  return std::move(reply.comment);
}

void post_connection_event(const SignalingClient& client, std::string_view session_id, std::string_view event,
                           std::string_view reason) {
  RequestBody body;
  body.text("event", event).text("reason", reason).text("sessionId", session_id).text("token", client.token);
  request_json(client, "POST", "/api/connections/event", body.get(), kCallTimeout, ignore_reply);
}

RelayCredentials relay_tunnel_url(const SignalingClient& client, std::string_view session_id, std::string_view role) {
  const std::string_view origin = client.address;
  if (origin.size() < kHttpsPrefix.size() || origin.substr(0, kHttpsPrefix.size()) != kHttpsPrefix) {
    throw Error(std::string(kRelayNeedsHttps));
  }
  return {"wss://" + std::string(origin.substr(kHttpsPrefix.size())) + std::string(kTunnelPath), client.token,
          std::string(session_id), std::string(role)};
}

}  // namespace loomview::signaling
