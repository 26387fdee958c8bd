/*
 * Wraps OpenSSL's EVP digest interface in a move-only SHA-256 object: construction starts the
 * hash, update feeds it, copy forks it and finish ends it, with OpenSSL failures thrown as Error.
 */
#include "files/sha256.h"

#include "common/error.h"
#include "common/hex.h"

#include <openssl/evp.h>


namespace loomview::files {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // If this throws, the already built ctx_ still frees its context.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("Cannot start SHA-256");
}

Sha256::~Sha256() = default;
// The source is left with a null context until another hash is assigned to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw Error("SHA-256 update failed");
}

Sha256 Sha256::copy() const {
  // Skips the digest setup, because EVP_MD_CTX_copy_ex brings the digest type along with the
  // state.
  Sha256 out(Empty{});
  out.ctx_.reset(EVP_MD_CTX_new());
  if (!out.ctx_ || EVP_MD_CTX_copy_ex(out.ctx_.get(), ctx_.get()) != 1) throw Error("Cannot copy SHA-256 state");
  return out;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) throw Error("SHA-256 failed");
  return out;
}

Sha256Digest sha256_of(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

// Raw bytes, zeros included: always 32 chars, not text.
std::string digest_bytes(const Sha256Digest& digest) { return std::string(digest.begin(), digest.end()); }

std::string to_lower_hex(const Sha256Digest& digest) { return to_hex(digest); }

}  // namespace loomview::files
