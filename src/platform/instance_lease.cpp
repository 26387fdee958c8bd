/*
 * Turns a folder's path into the fixed-length name that its lease and reopen socket go by, using
 * OpenSSL's SipHash. Any OpenSSL step that fails throws Error, so no name comes from a
 * half-finished hash.
 */
#include "platform/instance_lease.h"

#include "common/error.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace loomview::platform {

namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::string application_lease_name(std::string_view real_path) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) throw Error("SipHash is not available");
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) throw Error("SipHash is not available");
  const std::array<unsigned char, 16> key{};
  // The parameter array holds pointers to these three locals, so they must live until EVP_MAC_init
  // has read them. OpenSSL would otherwise produce a 16-byte tag with other round counts.
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const unsigned char end = 0xFF;
  std::array<unsigned char, 8> out{};
  std::size_t out_size = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(real_path.data()), real_path.size()) != 1 ||
      EVP_MAC_update(ctx.get(), &end, 1) != 1 || EVP_MAC_final(ctx.get(), out.data(), &out_size, out.size()) != 1 ||
      out_size != out.size()) {
    throw Error("SipHash failed");
  }
  std::uint64_t value = 0;
  // Reads the tag as a little-endian number, starting at the last byte: 01 02 followed by six zero
  // bytes gives 0x0201, printed as 0000000000000201.
  for (std::size_t i = out.size(); i-- > 0;) value = (value << 8) | out[i];
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(value));
  return std::string(kLeaseNamePrefix) + hex;
}

}  // namespace loomview::platform
