#pragma once

// SHA-256 as file exchange uses it: a running hash over a stream, and digests of single buffers.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace loomview::files {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything added; the hash cannot be used afterwards.
  Sha256Digest finish();
  // An independent hash with the same state.
  Sha256 copy() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  struct Empty {};
  explicit Sha256(Empty) {}
};

Sha256Digest sha256_of(std::string_view data);
// The 32 digest bytes as they travel in a chunk's checksum.
std::string digest_bytes(const Sha256Digest& digest);
// Two lower-case hexadecimal digits per byte, most significant nibble first.
std::string to_lower_hex(const Sha256Digest& digest);

}  // namespace loomview::files
