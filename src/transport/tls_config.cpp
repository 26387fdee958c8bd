/*
 * Builds the two TLS contexts, server and client, that connections are made from. Both builders
 * clear OpenSSL's error queue, parse the DER certificate, limit the protocol versions, fill a
 * context and move it into a shared const configuration. A failing library call ends in an Error
 * of kind tls through library_failed. The client side also sets the verification rules, which
 * verify_end_entity tightens during each handshake.
 */
#include "transport/tls_config.h"

#include "common/error.h"
#include "transport/tls_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace loomview::transport {
namespace {

namespace ssl = boost::asio::ssl;

[[noreturn]] void library_failed(const std::string& fallback) {
  throw Error(NetErrorKind::tls, openssl_error_text(fallback));
}

void limit_versions(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    library_failed("cannot set protocol versions");
  }
}

X509* parse_certificate(const std::vector<std::uint8_t>& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) library_failed("invalid certificate encoding");
  // d2i_X509 moves p past the bytes it consumed. A 500-byte certificate followed by one stray byte
  // leaves p at 500 of 501, and the input is refused.
  if (p != der.data() + der.size()) {
    X509_free(cert);
    throw Error(NetErrorKind::tls, "trailing data after certificate");
  }
  return cert;
}

// The library's chain check passes a CA certificate as the leaf when it is itself the anchor; a
// host certificate must be an end-entity certificate.
int verify_end_entity(int preverify_ok, X509_STORE_CTX* store) {
  // A failure already found by the library is passed on with its own error code.
  if (preverify_ok != 1) return preverify_ok;
  // Depth 0 is the peer's own certificate; the CA test must not touch the anchors above it.
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    if (leaf != nullptr && X509_check_ca(leaf) != 0) {
      // The handshake's verify result is read from this code, so it must be set for the caller to
      // learn the reason.
      X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CA);
      return 0;
    }
  }
  return 1;
}

}  // namespace

ServerConfig server_config_from_identity(const SelfSignedIdentity& identity) {
  // Errors left by earlier calls on this thread would otherwise be reported as the cause of a
  // failure here.
  ERR_clear_error();
  ssl::context context(ssl::context::tls_server);
  SSL_CTX* ctx = context.native_handle();
  limit_versions(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  X509* cert = parse_certificate(identity.cert_der);
  int used = SSL_CTX_use_certificate(ctx, cert);
  // The context holds its own reference, so ours is dropped whether or not the call succeeded.
  X509_free(cert);
  if (used != 1) library_failed("certificate refused");

  const unsigned char* p = identity.key_der.data();
  PKCS8_PRIV_KEY_INFO* pkcs8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.key_der.size()));
  if (pkcs8 == nullptr) library_failed("invalid PKCS#8 private key");
  EVP_PKEY* key = EVP_PKCS82PKEY(pkcs8);
  PKCS8_PRIV_KEY_INFO_free(pkcs8);
  if (key == nullptr) library_failed("unusable private key");
  used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) library_failed("private key refused");
  // Compares the installed key with the installed certificate, so both must be in the context by
  // now.
  if (SSL_CTX_check_private_key(ctx) != 1) library_failed("private key does not match the certificate");
  return std::make_shared<const TlsServerConfig>(std::move(context));
}

ClientConfig client_config_for_host(std::vector<std::uint8_t> cert_der) {
  ERR_clear_error();
  X509* cert = parse_certificate(cert_der);

  ssl::context context(ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  limit_versions(ctx);

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    X509_free(cert);
    library_failed("cannot create trust store");
  }
  int added = X509_STORE_add_cert(store, cert);
  X509_free(cert);
  if (added != 1) {
    // The store is still ours until the context takes it over.
    X509_STORE_free(store);
    library_failed("certificate is not usable as a trust anchor");
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes the store over, replacing the empty default

  // Hostname check against DNS subject alternative names only, inherited by every connection.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_WILDCARDS);
  // The length is passed because a string_view does not promise a terminating null.
  if (X509_VERIFY_PARAM_set1_host(param, TLS_SERVER_NAME.data(), TLS_SERVER_NAME.size()) != 1) {
    library_failed("cannot set the server name");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_end_entity);
  return std::make_shared<const TlsClientConfig>(std::move(context));
}

}  // namespace loomview::transport
