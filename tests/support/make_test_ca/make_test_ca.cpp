/*
 * Builds two separate P-256 certificate chains with OpenSSL and writes them as PEM files: one root
 * with two server certificates under it, and a second root with one. For each certificate new_key
 * makes the key, make_cert fills in and signs the certificate, and write_cert and write_key store
 * the results. A root has to exist before its leaves, which take their issuer name, authority key
 * identifier and signature from it. Failed OpenSSL steps throw through check, so a run that fails
 * midway leaves the files written up to then.
 */
#include "tests/support/make_test_ca/make_test_ca.h"

#include "common/error.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

namespace loomview::testing {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Takes the oldest entry off OpenSSL's error queue for the message, so it has to run right after
// the call it judges.
void check(bool ok, const char* step) {
  if (!ok) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw Error(std::string("test CA: ") + step + " failed: " + buf);
  }
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context lets OpenSSL derive values from the certificates: "hash" from the subject's public
// key, "keyid" from the issuer's subject key identifier. The public key must therefore be set
// before the first call.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked; the check
  // waits until after the free.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "adding an extension");
}

// Signs a certificate for key with issuer_key; a self-signed root when issuer is null.
Cert make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial a positive 16-byte integer; a first byte of 0xFF becomes
  // 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);
  // Starting 24 hours back keeps the certificate valid for a peer whose clock runs up to a day
  // behind.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509* signer = issuer ? issuer : cert.get();
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "always" makes this fail if the issuer has no subject key identifier; roots made here get
    // theirs above.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_file(const fs::path& path, const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, ("opening " + path.string()).c_str());
  check(write(bio.get()) == 1, ("writing " + path.string()).c_str());
}

void write_cert(const fs::path& path, X509* cert) {
  write_file(path, [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

void write_key(const fs::path& path, EVP_PKEY* key) {
  write_file(path, [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

TestCa make_test_ca(const fs::path& dir, const std::vector<std::string>& extra_ips) {
  fs::create_directories(dir);
  TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "wronghost.pem",
             dir / "wronghost.key", dir / "rogue.pem", dir / "rogue.key"};

  const Pkey ca_key = new_key();
  const Cert ca = make_cert("Loomview Test Root", ca_key.get(), nullptr, nullptr, "");
  write_cert(out.ca, ca.get());

  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& ip : extra_ips) names += ",IP:" + ip;
  const Pkey server_key = new_key();
  write_cert(out.server_cert, make_cert("localhost", server_key.get(), ca.get(), ca_key.get(), names).get());
  write_key(out.server_key, server_key.get());

  // The same root signs this one, so its chain verifies and only the host name fails to match.
  const Pkey wrong_key = new_key();
  write_cert(out.wronghost_cert,
             make_cert("other.test", wrong_key.get(), ca.get(), ca_key.get(), "DNS:other.test").get());
  write_key(out.wronghost_key, wrong_key.get());

  const Pkey rogue_ca_key = new_key();
  const Cert rogue_ca = make_cert("Untrusted Root", rogue_ca_key.get(), nullptr, nullptr, "");
  write_cert(dir / "rogue-ca.pem", rogue_ca.get());
  const Pkey rogue_key = new_key();
  // Reuses the names of the good server certificate, so the issuer is what sets this one apart.
  write_cert(out.rogue_cert, make_cert("localhost", rogue_key.get(), rogue_ca.get(), rogue_ca_key.get(), names).get());
  write_key(out.rogue_key, rogue_key.get());
  return out;
}

}  // namespace loomview::testing
