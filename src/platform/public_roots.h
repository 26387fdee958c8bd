#pragma once

// The public root certificates that HTTPS to the signaling server and the relay trust. Like
// OpenSSL itself: the file named by SSL_CERT_FILE when that is set and not empty, else OpenSSL's
// default file (the system bundle of ca-certificates). Read at every call, so tests can point a
// process at their own authority.

#include <string>

typedef struct x509_store_st X509_STORE;

namespace loomview::platform {

std::string public_roots_file();

// Adds the roots to store; throws Error when the file cannot be read or holds no certificate.
void load_public_roots(X509_STORE* store);

}  // namespace loomview::platform
