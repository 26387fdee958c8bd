#pragma once

// The development resolver: config/resolver.json maps Device IDs to numeric endpoints, so that
// `controller --device-id` can reach a host without the signaling server. Read only, never written.

#include "store/device_id.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace loomview::store {

inline constexpr std::string_view kResolverFile = "config/resolver.json";
inline constexpr std::uint64_t kResolverMaxBytes = 1'048'576;

inline constexpr std::string_view kResolverCannotOpen = "Cannot open development resolver configuration";
inline constexpr std::string_view kResolverTooLarge = "Resolver configuration is too large";
inline constexpr std::string_view kResolverUnsupportedSchema = "Unsupported resolver schema";
inline constexpr std::string_view kResolverUnknownDevice = "Unknown Device ID in development resolver";
inline constexpr std::string_view kResolverBadEndpoint = "Development endpoints must be IP:port (IPv6: [address]:port)";
inline constexpr std::string_view kResolverUnreachable = "Endpoint requires a reachable address and nonzero port";

// The endpoint recorded for the Device ID in the resolver file, in standard text form ("a.b.c.d:p"
// or "[v6]:p"). Reads the file anew on every call; blocks on file I/O.
std::string load_resolver_config(const std::filesystem::path& file, const DeviceId& id);

// A numeric socket address "a.b.c.d:port" or "[v6]:port" (no host names, no zone index), written
// back in standard form. Fails with kResolverBadEndpoint (cause: what is wrong) or
// kResolverUnreachable.
std::string parse_development_endpoint(std::string_view text);

}  // namespace loomview::store
