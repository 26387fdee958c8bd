/*
 * Picks the root certificate file and loads it into a store, turning a failure into an Error that
 * carries OpenSSL's reason.
 */
#include "platform/public_roots.h"

#include "common/error.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace loomview::platform {

std::string public_roots_file() {
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  if (from_env != nullptr && *from_env != '\0') return from_env;
  return X509_get_default_cert_file();
}

void load_public_roots(X509_STORE* store) {
  const std::string file = public_roots_file();
  // ERR_get_error returns the oldest queued entry, so a leftover from an earlier call would be
  // reported as this failure.
  ERR_clear_error();
  if (X509_STORE_load_file(store, file.c_str()) != 1) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    throw Error("Cannot load the public root certificates from " + file, Error(buf));
  }
}

}  // namespace loomview::platform
