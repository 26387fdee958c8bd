#pragma once

// The stored sign-in of a data directory: config/signaling.json (0600), guarded by
// config/signaling.lock, and three settings that mirror the origin and the last account.
//
// The device token and the session token are kept sealed for the current user (platform's
// protected data); a sealed value that no longer opens reads as empty, so the client comes back
// with a new device token or signed out, never with a credential it cannot vouch for. Unmarked
// values are read as plain and sealed at the next save.
//
// Every opening and every save holds the lock file, so a save cannot be undone by an opening in
// another process that read the file before it and writes it back afterwards.

#include "platform/machine_id.h"
#include "signaling/signaling_client.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace loomview::signaling {

inline constexpr std::string_view kInvalidBinding = "Invalid device binding";
inline constexpr std::string_view kConfigTooLarge = "Signaling configuration too large";
inline constexpr std::size_t kMaxBindingBytes = 512;
inline constexpr std::size_t kMaxConfigBytes = 8191;

inline constexpr std::string_view kSettingAddress = "signaling.address";
inline constexpr std::string_view kSettingLastName = "account.last_name";
inline constexpr std::string_view kSettingLastEmail = "account.last_email";

// Opens the client of a data directory with this machine's binding.
SignalingClient open_signaling_client(const std::filesystem::path& data_dir);
SignalingClient open_signaling_client(const std::filesystem::path& data_dir, platform::MachineIdentity& machine);

// Reads (or creates) the stored sign-in under the lock, applies the origin precedence and the
// binding, and writes the result back.
SignalingClient load_signaling_config(const std::filesystem::path& data_dir, std::string_view binding);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string generate_device_token();

// Writes the three settings, then the file, under the lock.
void save_sign_in(const SignalingClient& client);

// Keeps the account's name and e-mail as the last account, clears the sign-in and saves.
void forget_sign_in(SignalingClient& client);

// Validates and keeps a new origin, drops the Remote ID and saves.
void set_signaling_address(SignalingClient& client, std::string_view text);

}  // namespace loomview::signaling
