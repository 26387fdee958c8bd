#pragma once

// The host's self-signed TLS identity: one ECDSA P-256 certificate for TLS_SERVER_NAME and its
// private key, made once per TLS folder and reused from then on.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace loomview::transport {

struct SelfSignedIdentity {
  std::vector<std::uint8_t> cert_der;  // X.509 certificate, DER
  std::vector<std::uint8_t> key_der;   // unencrypted PKCS#8 private key, DER
  bool operator==(const SelfSignedIdentity&) const = default;
};

inline constexpr std::string_view kIdentityFileName = "host-tls.json";
inline constexpr std::string_view kIdentityLockFileName = "tls.lock";
inline constexpr std::uint64_t kMaxIdentityFileBytes = 65536;
inline constexpr std::string_view kIdentityTooLarge = "TLS identity file exceeds size limit";

// The TLS folder of the launcher and its host worker, and that of the command-line host and
// export-certificate, under a data directory.
std::filesystem::path launcher_tls_dir(const std::filesystem::path& data_dir);
std::filesystem::path command_line_tls_dir(const std::filesystem::path& data_dir);

// A fresh key pair and certificate. Throws Error (kind cert_gen), "Certificate generation error: {}".
SelfSignedIdentity generate_self_signed_identity();

// Under an exclusive lock on tls.lock in the folder (created with its parents when missing): reads
// host-tls.json, or generates and writes it when missing (the file holds the private key, so it is
// created readable by the owner alone), then checks it by building a server configuration. A file
// that exists but is too large, malformed or unusable fails the call and is never replaced.
// Blocks; run it on a blocking thread from coroutines.
SelfSignedIdentity load_or_create_host_identity(const std::filesystem::path& tls_dir);

// The file format: {"cert_der":[..],"key_der":[..]}, written compact. The reader accepts white
// space and either key order and refuses anything else with a text naming the fault, line and column.
std::string identity_to_json(const SelfSignedIdentity& identity);
SelfSignedIdentity identity_from_json(std::string_view text);

}  // namespace loomview::transport
