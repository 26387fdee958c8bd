#pragma once

// The host password is kept only as an Argon2id hash in a PHC string; sessions check offered
// passwords against it and never see the plain text.

#include <cstdint>
#include <string>
#include <string_view>

namespace loomview::host {

struct PasswordHasher {
  std::uint32_t memory_kib = 19'456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
  std::uint32_t hash_length = 32;
  std::uint32_t salt_length = 16;
};

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh random salt. Throws loomview::Error
// with the hashing library's text.
std::string hash_password(const PasswordHasher& hasher, std::string_view password);

// True when the password matches; false when it does not or the PHC string cannot be read. The
// parameters and salt are the ones the string records. Costly: run it on the blocking pool.
bool verify_password(const PasswordHasher& hasher, std::string_view password, const std::string& phc);

}  // namespace loomview::host
