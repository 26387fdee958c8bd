#pragma once

// The handle through which every signaling call is made. Opening, saving and forgetting the
// stored sign-in live elsewhere; the exchange only reads it.

#include "signaling/records.h"
#include "store/device_id.h"

#include <filesystem>
#include <optional>
#include <string>

namespace loomview::signaling {

struct SignalingClient {
  // The signaling origin in its kept form (absolute or bare).
  std::string address;
  // The device token: 64 lower-case hexadecimal digits. A credential: never logged or shown.
  std::string token;
  // The session token of the sign-in; empty when signed out. A credential too.
  std::string auth_session;
  std::string last_account_name;
  std::string last_account_email;
  std::string machine_binding;
  // config/signaling.json of the data directory.
  std::filesystem::path config_path;
  std::filesystem::path data_dir;
  // In memory only; none after opening.
  std::optional<ClientUpdate> update_notice;
  // The Remote ID that the server assigned at registration.
  std::optional<store::DeviceId> id;
  // The signed-in account; none when signed out.
  std::optional<AccountUser> user;

  bool signed_in() const noexcept { return user.has_value(); }
};

}  // namespace loomview::signaling
