#pragma once

// What accompanies a connection once the server has paired the two computers: each side's
// comment on the finished session, the events that say what became of it, and the relay address.

#include "common/json_text.h"
#include "common/strict_json.h"
#include "signaling/signaling_client.h"

#include <optional>
#include <string>
#include <string_view>

namespace loomview::signaling {

inline constexpr std::string_view kCommentTooLong = "Comment is too long";
inline constexpr std::string_view kRelayNeedsHttps = "Relay requires HTTPS signaling";
inline constexpr std::size_t kMaxCommentBytes = 16384;
inline constexpr std::string_view kTunnelPath = "/api/connections/tunnel";

inline constexpr std::string_view kEventEstablished = "established";
inline constexpr std::string_view kEventDisconnected = "disconnected";
inline constexpr std::string_view kEventFailed = "failed";

// The relay access handed to a worker; keys in this order: url, token, session_id, role.
struct RelayCredentials {
  std::string url;
  std::string token;  // the device token: a credential
  std::string session_id;
  std::string role;  // "controller" or "host"

  friend bool operator==(const RelayCredentials&, const RelayCredentials&) = default;
};

void write_relay_credentials(JsonText& out, const RelayCredentials& credentials);
// An object with the four keys (any order, unknown ones skipped) or the array of the values.
RelayCredentials read_relay_credentials(const JsonView& view);

struct CommentReply {
  bool available = false;
  std::string comment;
};
CommentReply read_comment_reply(const JsonView& view);

// Fails with "Comment is too long" above 16,384 bytes of UTF-8, before anything is sent.
void post_connection_comment(const SignalingClient& client, std::string_view session_id, std::string_view comment);
// The other side's comment (an empty one included), or none while it has left none.
std::optional<std::string> get_connection_comment(const SignalingClient& client, std::string_view session_id);
void post_connection_event(const SignalingClient& client, std::string_view session_id, std::string_view event,
                           std::string_view reason);

// Sends nothing: "wss://" + the origin without its "https://" + the tunnel path, with the device
// token, the session ID and the role. Any other origin fails with "Relay requires HTTPS signaling".
RelayCredentials relay_tunnel_url(const SignalingClient& client, std::string_view session_id, std::string_view role);

}  // namespace loomview::signaling
