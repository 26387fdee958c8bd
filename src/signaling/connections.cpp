/*
 * Turns the JSON of the connection endpoints into records and back, makes the HTTP calls for both
 * sides of a session, and checks a host's direct offer before its addresses are used. A controller
 * posts a request and polls its status, while a host polls pending requests and posts a decision.
 * Each call passes through request_json with one shared timeout and a reader that turns the reply
 * into a record or throws. The readers keep offer texts unjudged, so validate_direct_offer must
 * run before a connection is tried. No state is kept between calls.
 */
#include "signaling/connections.h"

#include "common/web_url.h"
#include "signaling/client_request_body.h"
#include "signaling/devices.h"
#include "signaling/exchange.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace loomview::signaling {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::seconds;

constexpr std::array<std::string_view, 2> kDirectOfferKeys = {"endpoints", "proof"};
// Only readers given RecordForms::object_only use this list, so its order carries no positional
// meaning, unlike kStatusKeys.
constexpr std::array<std::string_view, 5> kIncomingKeys = {"directTCP", "sessionId", "sourceId", "sourceName",
                                                           "sourceEmail"};
// The order is part of the format: deserialize_connection_status also accepts a bare array, whose
// values are matched to these names by position. Moving a name would shift the meaning of stored
// arrays.
constexpr std::array<std::string_view, 9> kStatusKeys = {"destinationPlatform", "direct",    "relay",
                                                         "certificate",         "sessionId", "state",
                                                         "endpoint",            "accessKey", "reason"};
constexpr auto kCallTimeout = seconds(3);

// The caller's record form is passed down, so an offer nested in an array-form status may itself
// be an array.
DirectOffer read_offer(const JsonView& view, RecordForms forms) {
  const JsonRecord r(view, "struct DirectOffer", kDirectOfferKeys, UnknownKeys::skip, forms);
  DirectOffer offer;
  offer.endpoints = r.required("endpoints").list([](const JsonView& e) { return e.string(); });
  offer.proof = r.required("proof").string();
  return offer;
}

ConnectionStatus read_status(const JsonView& view, RecordForms forms) {
  const JsonRecord r(view, "struct ConnectionStatus", kStatusKeys, UnknownKeys::skip, forms);
  ConnectionStatus s;
  s.destination_platform = text_or_empty(r, "destinationPlatform");
  // A missing and a null offer both leave direct empty. Other values must be complete offers, or
  // the whole status fails.
  if (const auto d = r.defaulted("direct"); d && !d->is_null()) s.direct = read_offer(*d, forms);
  s.relay = flag(r, "relay");
  s.certificate = text_or_empty(r, "certificate");
  s.session_id = r.required("sessionId").string();
  s.state = r.required("state").string();
  s.endpoint = text_or_empty(r, "endpoint");
  s.access_key = text_or_empty(r, "accessKey");
  s.reason = text_or_empty(r, "reason");
  return s;
}

// Builds the offer as a value tree for RequestBody, while write_direct_offer writes the same
// members straight to text. A new member must be added to both.
JsonValue offer_value(const DirectOffer& offer) {
  JsonValue list = JsonValue::make_array();
  for (const auto& e : offer.endpoints) list.as_array().push_back(JsonValue::make_string(e));
  JsonValue value = JsonValue::make_object();
  value.as_object().push_back(JsonMember{"endpoints", 0, std::move(list)});
  value.as_object().push_back(JsonMember{"proof", 0, JsonValue::make_string(offer.proof)});
  return value;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decimal digits only, at least one, within max.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value at or below max before the next multiplication, so a
    // long run of digits cannot wrap 64 bits for the 16-bit and 32-bit limits used here. Leading
    // zeros pass: "05000" gives 5000.
    if (value > max) return std::nullopt;
  }
  return value;
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port", numbers only; never a name look-up.
ip::tcp::endpoint parse_socket_address(std::string_view text) {
  const Error invalid{std::string(kInvalidSocketAddress)};
  // The last colon starts the port, since an IPv6 host holds colons itself. Unbracketed
  // "2001:db8::1:5000" splits into "2001:db8::1" and 5000, then fails as a dotted IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw invalid;
  const auto port = decimal(text.substr(colon + 1), std::numeric_limits<std::uint16_t>::max());
  if (!port) throw invalid;
  const std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  ip::address address;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') throw invalid;
    std::string_view inner = host.substr(1, host.size() - 2);
    std::uint32_t zone = 0;
    // The zone is cut off before Boost sees the address, because Boost may also take an interface
    // name there. "%7" gives 7, while "%" and "%eth0" throw. Without a zone it stays 0, so "%0"
    // and no zone are equal.
    if (const auto percent = inner.find('%'); percent != std::string_view::npos) {
      const auto digits = decimal(inner.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
      if (!digits) throw invalid;
      zone = static_cast<std::uint32_t>(*digits);
      inner = inner.substr(0, percent);
    }
    ip::address_v6 v6 = ip::make_address_v6(std::string(inner), ec);
    if (ec) throw invalid;
    v6.scope_id(zone);
    address = v6;
  } else {
    // inet_pton's dotted form: four decimal parts, no leading zeros, no shorthand.
    address = ip::make_address_v4(std::string(host), ec);
    if (ec) throw invalid;
  }
  return {address, static_cast<std::uint16_t>(*port)};
}

// Refuses 0.x, loopback, 169.254.x link-local, and everything from 224 up, which covers multicast
// and broadcast. Private ranges such as 10.x pass, since a direct route may run inside one
// network.
bool forbidden_v4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 0 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254);
}

bool forbidden(const ip::address& address) {
  if (address.is_v4()) return forbidden_v4(address.to_v4());
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return forbidden_v4(ip::make_address_v4(ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  static const auto kMetadata = ip::make_address_v6("fd00:ec2::254").to_bytes();
  // The mask keeps the top two bits of the second byte, matching fe80 to febf: 0xbf & 0xc0 is
  // 0x80, but 0xc0 & 0xc0 is not. Comparing bytes leaves the zone out, so adding one does not hide
  // an address.
  return v6.is_unspecified() || v6.is_loopback() || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
         b == kMetadata;
}

}  // namespace

DirectOffer read_direct_offer(const JsonView& view) { return read_offer(view, RecordForms::object_only); }

IncomingRequest read_incoming_request(const JsonView& view) {
  const JsonRecord r(view, "struct IncomingRequest", kIncomingKeys, UnknownKeys::skip, RecordForms::object_only);
  const bool direct_tcp = flag(r, "directTCP");
  std::string session_id = r.required("sessionId").string();
  store::DeviceId source_id = read_device_id(r.required("sourceId"));
  return {direct_tcp, std::move(session_id), std::move(source_id), text_or_empty(r, "sourceName"),
          text_or_empty(r, "sourceEmail")};
}

ConnectionStatus read_connection_status(const JsonView& view) { return read_status(view, RecordForms::object_only); }

// One bad entry fails the whole list; no partial result is returned.
std::vector<IncomingRequest> read_pending_requests(const JsonView& view) { return view.list(read_incoming_request); }

void write_direct_offer(JsonText& out, const DirectOffer& offer) {
  out.begin_object().key("endpoints").begin_array();
  for (const auto& e : offer.endpoints) out.string(e);
  out.end_array().key("proof").string(offer.proof).end_object();
}

// Writes keys in the order of kStatusKeys. Keep the two in step, and note that the result includes
// the access key in plain text.
void write_connection_status(JsonText& out, const ConnectionStatus& s) {
  out.begin_object().key("destinationPlatform").string(s.destination_platform).key("direct");
  out.optional(s.direct, write_direct_offer);
  out.key("relay")
      .boolean(s.relay)
      .key("certificate")
      .string(s.certificate)
      .key("sessionId")
      .string(s.session_id)
      .key("state")
      .string(s.state)
      .key("endpoint")
      .string(s.endpoint)
      .key("accessKey")
      .string(s.access_key)
      .key("reason")
      .string(s.reason)
      .end_object();
}

std::string serialize_connection_status(const ConnectionStatus& status) {
  std::string out;
  JsonText writer(out);
  write_connection_status(writer, status);
  return out;
}

ConnectionStatus deserialize_connection_status(std::string_view text) {
  const JsonValue value = parse_json(text);
  return read_status(JsonView(value), RecordForms::object_or_array);
}

bool direct_tcp_from_environment() {
  // The null test must come first, because building a string_view from a null pointer is
  // undefined. An unset variable therefore means true.
  const char* value = std::getenv("LOOMVIEW_DIRECT_TCP");
  return value == nullptr || std::string_view(value) != "false";
}

ConnectionStatus request_connection(const SignalingClient& client, std::string_view target_id) {
  return post_connection_request(client, target_id, direct_tcp_from_environment());
}

ConnectionStatus post_connection_request(const SignalingClient& client, std::string_view target_id, bool direct_tcp) {
  RequestBody body;
  // Members go out in alphabetical order, here and in both decision bodies, and the tests compare
  // the text exactly.
  body.boolean("directTCP", direct_tcp).text("targetID", target_id).text("token", client.token);
  return request_json(client, "POST", "/api/connections/request", body.get(), kCallTimeout, read_connection_status);
}

std::vector<IncomingRequest> poll_pending_requests(const SignalingClient& client) {
  // GET calls carry the token in the query, so it is form-encoded; POST calls carry it in the
  // body.
  return request_json(client, "GET", "/api/connections/pending?token=" + form_value(client.token), nullptr,
                      kCallTimeout, read_pending_requests);
}

// Sends neither a certificate nor an offer, and suits a rejection, where port 0 and an empty key
// can be passed.
void send_connection_decision(const SignalingClient& client, std::string_view session_id, bool accepted,
                              std::uint16_t port, std::string_view access_key) {
  RequestBody body;
  body.boolean("accepted", accepted)
      .text("accessKey", access_key)
      .number("port", port)
      .text("sessionId", session_id)
      .text("token", client.token);
  request_json(client, "POST", "/api/connections/decision", body.get(), kCallTimeout, ignore_reply);
}

void send_connection_decision_with_certificate(const SignalingClient& client, std::string_view session_id,
                                               std::uint16_t port, std::string_view access_key,
                                               std::string_view certificate, const std::optional<DirectOffer>& offer) {
  RequestBody body;
  body.boolean("accepted", true)
      .text("accessKey", access_key)
      .text("certificate", certificate)
      .value("direct", offer ? offer_value(*offer) : JsonValue::make_null())
      .number("port", port)
      .text("sessionId", session_id)
      .text("token", client.token);
  request_json(client, "POST", "/api/connections/decision", body.get(), kCallTimeout, ignore_reply);
}

ConnectionStatus poll_connection_status(const SignalingClient& client, std::string_view session_id) {
  const std::string path =
      "/api/connections/status?token=" + form_value(client.token) + "&session_id=" + form_value(session_id);
  return request_json(client, "GET", path, nullptr, kCallTimeout, read_connection_status);
}

// Checks the proof, then the count, then each endpoint for syntax, range and agreement with the
// earlier ones. The first failure throws, so callers never get a partly checked list.
std::vector<ip::tcp::endpoint> validate_direct_offer(const DirectOffer& offer) {
  if (offer.proof.size() != 64 ||
      !std::all_of(offer.proof.begin(), offer.proof.end(), [](char c) { return is_hex_digit(c); })) {
    throw Error(std::string(kInvalidDirectProof));
  }
  if (offer.endpoints.empty() || offer.endpoints.size() > kMaxDirectCandidates) {
    throw Error(std::string(kInvalidCandidateCount));
  }
  std::vector<ip::tcp::endpoint> candidates;
  for (const std::string& text : offer.endpoints) {
    // The lambda lets endpoint stay const while a parse failure is rethrown with the public text
    // and the original Error as its cause.
    const ip::tcp::endpoint endpoint = [&] {
      try {
        return parse_socket_address(text);
      } catch (const Error& e) {
        throw Error(std::string(kInvalidDirectEndpoint), e);
      }
    }();
    if (forbidden(endpoint.address()) || endpoint.port() < kMinDirectPort) {
      throw Error(std::string(kForbiddenDirectEndpoint));
    }
    if (!candidates.empty() && (endpoint.port() != candidates.front().port() ||
                                std::find(candidates.begin(), candidates.end(), endpoint) != candidates.end())) {
      throw Error(std::string(kInconsistentDirectEndpoints));
    }
    candidates.push_back(endpoint);
  }
  return candidates;
}

}  // namespace loomview::signaling
