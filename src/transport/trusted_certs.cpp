/*
 * Keeps pinned host certificates as files, with loading and storing applying the same two checks:
 * a size limit, then a trial build of a client configuration whose result is dropped. Export goes
 * through the storing function, so it obeys both checks and also refuses an existing target.
 */
#include "transport/trusted_certs.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"

namespace loomview::transport {

namespace fs = std::filesystem;

fs::path trusted_certificates_dir(const fs::path& data_dir) { return data_dir / "config" / "trusted"; }

fs::path trusted_certificate_path(const fs::path& data_dir, std::string_view device_id) {
  return trusted_certificates_dir(data_dir) / (std::string(device_id) + ".der");
}

std::vector<std::uint8_t> load_trusted_host_certificate(const fs::path& path) {
  std::string bytes = read_file_limited(path, kMaxHostCertificateBytes, kHostCertificateTooLarge);
  std::vector<std::uint8_t> der(bytes.begin(), bytes.end());
  // Called only for its throw, so bytes that build no configuration are not returned to the
  // caller.
  client_config_for_host(der);
  return der;
}

void store_trusted_host_certificate(const fs::path& target, std::span<const std::uint8_t> cert_der) {
  if (cert_der.size() > kMaxHostCertificateBytes) {
    throw Error(FileErrorKind::too_large, std::string(kHostCertificateTooLarge));
  }
  // Runs before the write, so a rejected certificate leaves no file at the target.
  client_config_for_host(std::vector<std::uint8_t>(cert_der.begin(), cert_der.end()));
  write_file_no_replace(target,
                        std::string_view(reinterpret_cast<const char*>(cert_der.data()), cert_der.size()));
}

void export_host_certificate(const fs::path& tls_dir, const fs::path& output) {
  SelfSignedIdentity identity = load_or_create_host_identity(tls_dir);
  store_trusted_host_certificate(output, identity.cert_der);
}

}  // namespace loomview::transport
