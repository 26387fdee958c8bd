#pragma once

// This computer's registration with the signaling server and the look-ups of other computers.

#include "common/strict_json.h"
#include "platform/machine_id.h"
#include "signaling/signaling_client.h"
#include "store/device_id.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::signaling {

inline constexpr std::string_view kNotNineDigits = "API did not return a nine-digit ID";
inline constexpr std::string_view kLoginRequired = "Login required";
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";
inline constexpr std::string_view kInvalidHostEndpoint = "Invalid host endpoint";
inline constexpr std::size_t kMaxComputerNameChars = 128;

struct RegisteredDevice {
  store::DeviceId id;
  std::string name;
  std::string registered_at;  // as the server writes it
  bool online = false;
};

// Registers under the computer's name (at most 128 characters) with the given port and returns
// the Remote ID, saving it when it changed. A 426 keeps its notice in the client; a 401 while
// signed in forgets the sign-in.
store::DeviceId register_device(SignalingClient& client, std::uint16_t port);
store::DeviceId register_device(SignalingClient& client, std::uint16_t port, platform::MachineIdentity& machine);
void unregister_device(const SignalingClient& client);
std::vector<store::DeviceId> query_presence(const SignalingClient& client, const std::vector<store::DeviceId>& ids);
std::vector<RegisteredDevice> list_account_devices(const SignalingClient& client);
// The device's endpoint as an IP address and port in canonical text.
std::string resolve_device(const SignalingClient& client, const store::DeviceId& id);

// A JSON text checked with parse_device_id; its message fails the reply.
store::DeviceId read_device_id(const JsonView& view);

// The first max_chars Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);
// "a.b.c.d:port" or "[v6]:port" in canonical form; host names are refused.
std::string canonical_host_endpoint(std::string_view text);

}  // namespace loomview::signaling
