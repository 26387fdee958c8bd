/*
 * Turns the connection calls of the command line into calls of the signaling client and their
 * results into one JSON line. is_connection_call tells by name alone whether a call belongs here;
 * run_connection_call then picks the branch by name and argument count and returns the text.
 * Errors are thrown through to the caller, so a returned line means the client call came back.
 */
#include "tests/support/signaling_child/signaling_child_connections.h"

#include "common/json_text.h"
#include "common/strict_json.h"
#include "signaling/connection_events.h"
#include "signaling/connections.h"

#include <set>

namespace loomview::testing {
namespace {

using namespace signaling;

// Printed for calls whose client function gives nothing to show.
const std::string kOk = R"({"ok":true})";

// The range check has to precede the cast, which would otherwise wrap: 65536 would become port 0.
// Text without a leading number makes std::stoul throw.
std::uint16_t port_of(const std::string& text) {
  const unsigned long v = std::stoul(text);
  if (v > 65535) throw Error("port out of range");
  return static_cast<std::uint16_t>(v);
}

std::string pending_line(const std::vector<IncomingRequest>& requests) {
  std::string out;
  JsonText w(out);
  w.begin_object().key("requests").begin_array();
  for (const auto& r : requests) {
    w.begin_object().key("directTCP").boolean(r.direct_tcp).key("sessionId").string(r.session_id);
    w.key("sourceId").string(r.source_id.text()).key("sourceName").string(r.source_name);
    w.key("sourceEmail").string(r.source_email).end_object();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace

// Keep the set in step with the names tested in run_connection_call.
bool is_connection_call(const std::string& name) {
  static const std::set<std::string> kCalls = {"request", "pending",     "decide", "status",
                                               "comment", "get-comment", "event",  "relay"};
  return kCalls.count(name) != 0;
}

std::optional<std::string> run_connection_call(SignalingClient& c, const std::string& name,
                                               const std::vector<std::string>& a) {
  const std::size_t n = a.size();
  if (name == "request" && n == 1) return serialize_connection_status(request_connection(c, a[0]));
  if (name == "pending" && n == 0) return pending_line(poll_pending_requests(c));
  if (name == "decide" && n == 2 && a[1] == "reject") {
    send_connection_decision(c, a[0], false, 0, "");
    return kOk;
  }
  if (name == "decide" && (n == 5 || n == 6) && a[1] == "accept") {
    std::optional<DirectOffer> offer;
    // The offer is parsed before anything is sent; with five arguments it stays nullopt.
    if (n == 6) offer = read_direct_offer(JsonView(parse_json(a[5])));
    send_connection_decision_with_certificate(c, a[0], port_of(a[2]), a[3], a[4], offer);
    return kOk;
  }
  if (name == "status" && n == 1) return serialize_connection_status(poll_connection_status(c, a[0]));
  if (name == "comment" && n == 2) {
    post_connection_comment(c, a[0], a[1]);
    return kOk;
  }
  if (name == "get-comment" && n == 1) {
    // "available" separates a missing comment from an empty one, since both print "" as the
    // comment.
    const std::optional<std::string> comment = get_connection_comment(c, a[0]);
    std::string out;
    JsonText(out).begin_object().key("available").boolean(comment.has_value()).key("comment")
        .string(comment.value_or("")).end_object();
    return out;
  }
  if (name == "event" && n == 3) {
    post_connection_event(c, a[0], a[1], a[2]);
    return kOk;
  }
  if (name == "relay" && n == 2) {
    const RelayCredentials r = relay_tunnel_url(c, a[0], a[1]);
    std::string out;
    JsonText(out).begin_object().key("url").string(r.url).key("session_id").string(r.session_id).key("role")
        .string(r.role).end_object();
    return out;
  }
  // Also reached by a known name with the wrong argument count, such as "decide" with three.
  return std::nullopt;
}

}  // namespace loomview::testing
