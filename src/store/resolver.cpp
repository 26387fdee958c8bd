/*
 * Looks up a Device ID in a JSON file and returns its endpoint as normalised numeric text.
 * load_resolver_config reads the file under a size limit, parses it whole, checks the schema
 * version, then finds the ID and passes its stored text to parse_development_endpoint. Endpoint
 * text is checked only for the entry found, so a malformed one under another ID does not disturb
 * the lookup. Failures leave as thrown Error values, and no state is kept between calls.
 */
#include "store/resolver.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/strict_json.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <map>

namespace loomview::store {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<std::string_view, 2> kMappingKeys = {"schemaVersion", "endpoints"};

Error bad_endpoint(const char* why) { return Error(std::string(kResolverBadEndpoint), Error(why)); }

// Five digits at most keep the sum at 99999 or below, so 32 bits cannot overflow before the range
// check. Leading zeros count towards the five: "00080" gives 80, "000080" is refused. Zero passes
// here and is left to the caller.
std::uint16_t parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) throw bad_endpoint("invalid port");
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw bad_endpoint("invalid port");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) throw bad_endpoint("invalid port");
  return static_cast<std::uint16_t>(port);
}

struct Mapping {
  std::uint32_t schema_version = 0;
  std::map<DeviceId, std::string> endpoints;
};

Mapping read_mapping(std::string_view text) {
  const JsonValue root = parse_json(text);
  const JsonRecord record(JsonView(root), "struct Mapping", kMappingKeys, UnknownKeys::refuse);
  Mapping mapping;
  mapping.schema_version = record.required("schemaVersion").integer<std::uint32_t>();
  mapping.endpoints = record.required("endpoints").map<DeviceId, std::string>(
      [](std::string_view key) { return parse_device_id(key); },
      [](const JsonView& value) { return value.string(); });
  return mapping;
}

}  // namespace

std::string parse_development_endpoint(std::string_view text) {
  ip::address address;
  std::string_view port_text;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test must come before the index: in "[::1]" the bracket is at 4 and the size is 5,
    // so text[5] would be out of range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw bad_endpoint("invalid socket address syntax");
    }
    const std::string host(text.substr(1, close - 1));
    // A zone index would name an interface of this machine; endpoints here are plain addresses.
    if (host.find('%') != std::string::npos) throw bad_endpoint("IPv6 zone indices are not accepted");
    const auto v6 = ip::make_address_v6(host, ec);
    if (ec) throw bad_endpoint("invalid IPv6 address");
    address = v6;
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the last colon makes an unbracketed "::1:9000" give the host "::1", which then
    // fails as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) throw bad_endpoint("invalid socket address syntax");
    const auto v4 = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec) throw bad_endpoint("invalid IPv4 address");
    address = v4;
    port_text = text.substr(colon + 1);
  }
  const std::uint16_t port = parse_port(port_text);
  if (address.is_unspecified() || port == 0) throw Error(std::string(kResolverUnreachable));
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string load_resolver_config(const std::filesystem::path& file, const DeviceId& id) {
  std::string text;
  try {
    text = read_file_limited(file, kResolverMaxBytes, kResolverTooLarge);
  } catch (const Error& e) {
    // The size error already carries its own message; other read failures become the cause of
    // kResolverCannotOpen.
    if (e.is(FileErrorKind::too_large)) throw;
    throw Error(std::string(kResolverCannotOpen), e);
  }
  const Mapping mapping = read_mapping(text);
  if (mapping.schema_version != 1) throw Error(std::string(kResolverUnsupportedSchema));
  const auto found = mapping.endpoints.find(id);
  if (found == mapping.endpoints.end()) throw Error(std::string(kResolverUnknownDevice));
  return parse_development_endpoint(found->second);
}

}  // namespace loomview::store
