/*
 * Makes a salted Argon2id hash of a password as one encoded text, and checks a password against
 * such a text, which itself carries the salt and the cost settings.
 */
#include "host/password_hash.h"

#include "common/error.h"
#include "common/random.h"

#include <argon2.h>

#include <vector>

namespace loomview::host {

std::string hash_password(const PasswordHasher& hasher, std::string_view password) {
  std::vector<unsigned char> salt(hasher.salt_length);
  fill_random(salt, "Cannot draw a salt for the password hash");
  std::string encoded(
      argon2_encodedlen(hasher.passes, hasher.memory_kib, hasher.lanes, hasher.salt_length, hasher.hash_length,
                        Argon2_id),
      '\0');
  const int rc = argon2id_hash_encoded(hasher.passes, hasher.memory_kib, hasher.lanes, password.data(),
                                       password.size(), salt.data(), salt.size(), hasher.hash_length, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) throw Error(argon2_error_message(rc));
  // The buffer has room for a terminating zero; without the cut, zero bytes would stay part of the
  // string.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// Any failure, such as a malformed phc, gives false just like a wrong password.
bool verify_password(const PasswordHasher&, std::string_view password, const std::string& phc) {
  return argon2id_verify(phc.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace loomview::host
