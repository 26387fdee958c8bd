#pragma once

// Random bytes, from the system's cryptographic generator (OpenSSL's, which the kernel seeds): for
// tokens, keys, salts and nonces, and for names that need not be secret but must not collide.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace loomview {

// Fills out. When the generator cannot deliver, throws Error(failure): never weaker bytes.
void fill_random(std::span<std::uint8_t> out, std::string_view failure);

// count characters, each drawn uniformly from alphabet (1 to 256 characters). Throws Error(failure)
// as fill_random does.
std::string random_text(std::string_view alphabet, std::size_t count, std::string_view failure);

}  // namespace loomview
