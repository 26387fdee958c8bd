#pragma once

// Trusted host certificate files: the DER bytes of one X.509 certificate and nothing else. A
// controller pins the host it trusts with one of these; export writes the host's own certificate
// (never its key) to one.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace loomview::transport {

inline constexpr std::uint64_t kMaxHostCertificateBytes = 65536;
inline constexpr std::string_view kHostCertificateTooLarge = "Host certificate exceeds size limit";

// Where a launcher session finds the pinned certificate of a device: config/trusted/<id>.der.
std::filesystem::path trusted_certificates_dir(const std::filesystem::path& data_dir);
std::filesystem::path trusted_certificate_path(const std::filesystem::path& data_dir, std::string_view device_id);

// Reads at most 65,536 bytes and checks that they build a client configuration.
std::vector<std::uint8_t> load_trusted_host_certificate(const std::filesystem::path& path);

// Checks the certificate, then writes it through a temporary file in the target's folder (the
// current folder for a bare name; never created) that never replaces an existing target:
// "failed to persist temporary file: {}" then, and the existing file stays as it was.
void store_trusted_host_certificate(const std::filesystem::path& target, std::span<const std::uint8_t> cert_der);

// Loads or creates the identity of the TLS folder and stores its certificate alone at output.
void export_host_certificate(const std::filesystem::path& tls_dir, const std::filesystem::path& output);

}  // namespace loomview::transport
