#pragma once

// `controller --device-id`: the address comes from the development resolver, and the session is
// recorded in the local history like a launcher session.

#include "cli/session_modes.h"
#include "store/device_id.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loomview::cli {

inline constexpr std::string_view kHistorySavedPrefix = "Session history saved: ";

// The endpoint of the ID: from the given resolver file; else, for a Remote ID, from the signaling
// server; else from config/resolver.json of the data directory. Blocking.
std::string resolve_device_endpoint(const store::DeviceId& id, const std::filesystem::path& data_dir,
                                    const std::optional<std::filesystem::path>& resolver_config);

// Saves the device under "Device <display form>" unless it is saved already (also by another
// process meanwhile). Blocking.
void save_unknown_device(const std::filesystem::path& data_dir, const store::DeviceId& id);

// Runs the session with the lease hook and closes its history row with the outcome; prints
// "Session history saved: <id>" after a session that ended without error.
boost::asio::awaitable<void> run_recorded_controller(ControllerOptions options, store::DeviceId id,
                                                     std::filesystem::path data_dir,
                                                     std::optional<std::filesystem::path> trust_cert);

}  // namespace loomview::cli
