/*
 * Each request function here builds a JSON body or a query string, sends it with request_json, and
 * passes a reader that turns the reply into typed values or throws an Error. Device IDs in replies
 * go through read_device_id, and a resolved endpoint also goes through canonical_host_endpoint.
 * Registration is the one call that changes the client: it can store a new ID, keep an update
 * notice or forget the sign-in, while the others take the client as const.
 */
#include "signaling/devices.h"

#include "common/web_url.h"
#include "signaling/client.h"
#include "signaling/client_request_body.h"
#include "signaling/exchange.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>

namespace loomview::signaling {
namespace {

using std::chrono::seconds;

constexpr std::array<std::string_view, 4> kDeviceKeys = {"id", "name", "registeredAt", "online"};
constexpr std::array<std::string_view, 1> kRegisterKeys = {"id"};
constexpr std::array<std::string_view, 1> kPresenceKeys = {"online"};
constexpr std::array<std::string_view, 1> kAccountDevicesKeys = {"devices"};
constexpr std::array<std::string_view, 1> kResolveKeys = {"endpoint"};

// Extra keys are skipped, but all four listed ones must be present: a device without "online"
// fails the whole list and does not count as offline.
RegisteredDevice read_registered_device(const JsonView& view) {
  const JsonRecord r(view, "struct RegisteredDevice", kDeviceKeys, UnknownKeys::skip, RecordForms::object_only);
  return {read_device_id(r.required("id")), r.required("name").string(), r.required("registeredAt").string(),
          r.required("online").boolean()};
}

store::DeviceId read_register_reply(const JsonView& view) {
  const JsonRecord r(view, "struct RegisterReply", kRegisterKeys, UnknownKeys::skip, RecordForms::object_only);
  return read_device_id(r.required("id"));
}

std::vector<store::DeviceId> read_presence_reply(const JsonView& view) {
  const JsonRecord r(view, "struct PresenceReply", kPresenceKeys, UnknownKeys::skip, RecordForms::object_only);
  return r.required("online").list(read_device_id);
}

std::vector<RegisteredDevice> read_account_devices(const JsonView& view) {
  const JsonRecord r(view, "struct AccountDevicesReply", kAccountDevicesKeys, UnknownKeys::skip,
                     RecordForms::object_only);
  return r.required("devices").list(read_registered_device);
}

std::string read_resolve_reply(const JsonView& view) {
  const JsonRecord r(view, "struct ResolveReply", kResolveKeys, UnknownKeys::skip, RecordForms::object_only);
  return r.required("endpoint").string();
}

// Takes digits only, so a sign or a space is refused. Capping the length at five keeps the sum at
// 99999 or less, which cannot overflow before the range check: "65535" passes, "65536" gives
// nullopt. Zero passes here and is left to the caller.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

store::DeviceId read_device_id(const JsonView& view) {
  const std::string& text = view.string();
  try {
    return store::parse_device_id(text);
  } catch (const Error& e) {
    // Nothing is returned after this call, so fail_with must not return.
    view.fail_with(e);
  }
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only; continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The limit is tested at a lead byte, so the character before it is complete. For "é€x" and a
    // limit of 2 the lead bytes sit at 0, 2 and 5, and the cut falls at 5.
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string canonical_host_endpoint(std::string_view text) {
  // The last colon separates the port, as an IPv6 host has colons of its own. An unbracketed
  // "::1:80" splits into "::1" and "80", and the host then fails in the IPv4 parser.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw Error(std::string(kInvalidSocketAddress));
  std::string_view host = text.substr(0, colon);
  const std::optional<std::uint16_t> port = parse_port(text.substr(colon + 1));
  const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::address address;
  if (v6) {
    // Zone suffixes are not endpoint syntax here.
    if (host.find('%') == std::string_view::npos) address = boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  // With a zone suffix no parser ran and ec is still clear, so the percent sign is tested again
  // here. Syntax is settled before values: port 65536 is a syntax error, while port 0 parses and
  // is refused by the next check.
  if (!port || ec || (v6 && host.find('%') != std::string_view::npos)) throw Error(std::string(kInvalidSocketAddress));
  if (*port == 0 || address.is_unspecified()) throw Error(std::string(kInvalidHostEndpoint));
  const std::string port_text = std::to_string(*port);
  return v6 ? "[" + address.to_string() + "]:" + port_text : address.to_string() + ":" + port_text;
}

store::DeviceId register_device(SignalingClient& client, std::uint16_t port, platform::MachineIdentity& machine) {
  const std::string name = first_chars(platform::computer_name(machine), kMaxComputerNameChars);
  RequestBody body;
  body.text("name", name).number("port", port).text("session", client.auth_session).text("token", client.token);
  store::DeviceId id = [&] {
    try {
      return request_json(client, "POST", "/api/devices/register", body.get(), seconds(10), read_register_reply);
    } catch (const Error& e) {
      // Both effects on the client happen before the rethrow, so a caller that catches the error
      // already sees the notice or the signed-out state.
      if (const ClientUpdate* notice = update_required_notice(e)) client.update_notice = *notice;
      if (is_login_expired(e)) forget_sign_in(client);
      throw;
    }
  }();
  // A longer device ID also gets through read_register_reply, so the kind is checked here, before
  // client.id is touched; a refused reply leaves the old ID in place.
  if (!id.is_remote_id()) throw Error(std::string(kNotNineDigits));
  // An unchanged ID skips the save, so repeated registration does not rewrite the settings.
  if (client.id == id) return id;
  client.id = id;
  save_sign_in(client);
  return id;
}

store::DeviceId register_device(SignalingClient& client, std::uint16_t port) {
  return register_device(client, port, *platform::make_system_machine_identity());
}

// The client keeps its ID. The content of the reply is ignored, but a failed request still throws.
void unregister_device(const SignalingClient& client) {
  RequestBody body;
  body.text("session", client.auth_session).text("token", client.token);
  request_json(client, "POST", "/api/devices/unregister", body.get(), seconds(3), ignore_reply);
}

std::vector<store::DeviceId> query_presence(const SignalingClient& client, const std::vector<store::DeviceId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(id.text());
  RequestBody body;
  body.texts("deviceIDs", texts).text("token", client.token);
  return request_json(client, "POST", "/api/devices/presence", body.get(), seconds(3), read_presence_reply);
}

std::vector<RegisteredDevice> list_account_devices(const SignalingClient& client) {
  if (client.auth_session.empty()) throw Error(std::string(kLoginRequired));
  return request_json(client, "GET", "/api/devices/account?session=" + form_value(client.auth_session), nullptr,
                      seconds(3), read_account_devices);
}

std::string resolve_device(const SignalingClient& client, const store::DeviceId& id) {
  const std::string endpoint = request_json(client, "GET", "/api/devices/resolve?id=" + form_value(id.text()), nullptr,
                                            seconds(3), read_resolve_reply);
  return canonical_host_endpoint(endpoint);
}

}  // namespace loomview::signaling
