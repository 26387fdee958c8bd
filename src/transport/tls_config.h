#pragma once

// The host's TLS server configuration and the controller's client configuration that trusts
// exactly one pinned host certificate. Both are immutable once built and shared by reference
// counting; every connection made from one keeps the underlying library context alive.

#include "transport/host_identity.h"

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace loomview::transport {

// The only subject alternative name of every host certificate and the server name of every client
// connection. Never resolved: connections go to whatever address the caller chose.
inline constexpr std::string_view TLS_SERVER_NAME = "loomview.local";

// A built TLS context. context() is non-const only because the stream constructors ask for one;
// nothing changes it after construction.
class TlsConfig {
 public:
  explicit TlsConfig(boost::asio::ssl::context context) : context_(std::move(context)) {}
  boost::asio::ssl::context& context() const { return context_; }

 private:
  mutable boost::asio::ssl::context context_;
};

struct TlsServerConfig : TlsConfig {
  using TlsConfig::TlsConfig;
};
struct TlsClientConfig : TlsConfig {
  using TlsConfig::TlsConfig;
};

using ServerConfig = std::shared_ptr<const TlsServerConfig>;
using ClientConfig = std::shared_ptr<const TlsClientConfig>;

// TLS 1.3 and 1.2, no client certificate, a chain of exactly this certificate and its PKCS#8 key,
// presented whatever server name the client announces. Throws Error (kind tls) with the library's
// text when the key is unusable or does not belong to the certificate.
ServerConfig server_config_from_identity(const SelfSignedIdentity& identity);

// TLS 1.3 and 1.2 with an empty trust store plus this certificate as its only anchor, the library's
// standard path validation (validity period, not a CA certificate, TLS_SERVER_NAME as a DNS subject
// alternative name), no revocation check and no client certificate. Throws Error (kind tls) when the
// bytes are not one certificate usable as a trust anchor.
ClientConfig client_config_for_host(std::vector<std::uint8_t> cert_der);

}  // namespace loomview::transport
