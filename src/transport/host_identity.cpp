/*
 * Creates a self-signed P-256 certificate with its private key, stores both as JSON, and reads
 * them back on later runs. Loading or creating goes through one locked path: the file is parsed by
 * a strict hand-written reader if it exists, otherwise a fresh identity is generated and written
 * out. Either way the identity must then build a server configuration before it is returned.
 * OpenSSL objects are held by owning pointers, and a failed generation step is thrown as a
 * certificate generation error.
 */
#include "transport/host_identity.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/file_lock.h"
#include "common/random.h"
#include "transport/tls_config.h"
#include "transport/tls_error.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <system_error>

namespace loomview::transport {
namespace {

namespace fs = std::filesystem;

// ---- generation ----

template <typename T, void (*Free)(T*)>
struct Deleter {
  // The free function is a template argument, so the deleter has no state. unique_ptr does not
  // call it for a null pointer.
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_general_names>>;

[[noreturn]] void cert_gen_failed(const char* step) {
  throw Error(NetErrorKind::cert_gen,
              fmt::format("Certificate generation error: {}", openssl_error_text(std::string(step) + " failed")));
}

// Fits only OpenSSL calls that return exactly 1 on success; calls that return a length or count,
// such as X509_sign, are tested separately.
void check(int ok, const char* step) {
  if (ok != 1) cert_gen_failed(step);
}

template <typename F>
std::vector<std::uint8_t> to_der(F encode, const char* step) {
  // Starting from null makes the i2d function allocate the buffer itself and leave the pointer at
  // its start. That buffer belongs to OpenSSL's allocator, so the bytes are copied out and it is
  // released with OPENSSL_free.
  unsigned char* out = nullptr;
  int len = encode(&out);
  if (len <= 0 || out == nullptr) cert_gen_failed(step);
  std::vector<std::uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// ---- the identity file's JSON ----

class IdentityReader {
 public:
  // Keeps only a view: the text must outlive the reader. The vectors that read() returns are
  // copies.
  explicit IdentityReader(std::string_view text) : text_(text) {}

  // Accepts one object holding both fields, once each and in either order, with nothing but
  // whitespace after it. Absence is checked only after the closing brace, so {} is reported as a
  // missing cert_der.
  SelfSignedIdentity read() {
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() != '{') {
      fail(starts_value(peek()) ? "invalid type: expected a map" : "expected value");
    }
    advance();
    std::optional<std::vector<std::uint8_t>> cert, key;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
    } else {
      for (;;) {
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != '"') fail("key must be a string");
        std::string name = read_string();
        std::optional<std::vector<std::uint8_t>>* slot =
            name == "cert_der" ? &cert : name == "key_der" ? &key : nullptr;
        if (slot == nullptr) fail(fmt::format("unknown field `{}`, expected `cert_der` or `key_der`", name));
        // The optional, not the vector's size, records that a field was seen, so a second cert_der
        // is refused even if the first was an empty array.
        if (slot->has_value()) fail(fmt::format("duplicate field `{}`", name));
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() != ':') fail("expected `:`");
        advance();
        *slot = read_bytes();
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() == ',') {
          // The loop goes back to expecting a quoted name, so a comma directly before the closing
          // brace fails with "key must be a string".
          advance();
          continue;
        }
        if (peek() == '}') {
          advance();
          break;
        }
        fail("expected `,` or `}`");
      }
    }
    if (!cert) fail("missing field `cert_der`");
    if (!key) fail("missing field `key_der`");
    skip_ws();
    if (!at_end()) fail("trailing characters");
    return SelfSignedIdentity{std::move(*cert), std::move(*key)};
  }

 private:
  // Chooses between two messages: where a byte is expected, true is a value of the wrong type,
  // while ] starts no value at all.
  static bool starts_value(char c) {
    return c == '"' || c == '[' || c == '{' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check; callers test at_end() first.
  char peek() const { return text_[pos_]; }
  // The only place that moves the position, which keeps line and column in step with it. The
  // column counts bytes already consumed on the line: in "{x" the reader stops at x with column_
  // 1, and fail reports column 2.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  [[noreturn]] void fail(const std::string& what) const {
    // The column of the character the reader stopped at (1-based), as a reader of the file counts.
    throw Error(fmt::format("{} at line {} column {}", what, line_, column_ + (at_end() ? 0 : 1)));
  }

  std::string read_string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      char c = peek();
      if (static_cast<unsigned char>(c) < 0x20) fail("control character found while parsing a string");
      if (c == '"') {
        advance();
        return out;
      }
      if (c == '\\') {
        // Neither known key needs an escape; keep the raw text so it is reported as unknown.
        out += c;
        advance();
        if (at_end()) fail("EOF while parsing a string");
        // The character after a backslash is taken along with it, so an escaped quote does not end
        // the string.
        c = peek();
      }
      out += c;
      advance();
    }
  }

  std::vector<std::uint8_t> read_bytes() {
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() != '[') fail(starts_value(peek()) ? "invalid type: expected an array of byte values" : "expected value");
    advance();
    std::vector<std::uint8_t> out;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      return out;
    }
    for (;;) {
      skip_ws();
      // An element must follow every comma, so [1,] fails here with "expected value" at the
      // bracket.
      out.push_back(read_byte());
      skip_ws();
      if (at_end()) fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        advance();
        return out;
      }
      fail("expected `,` or `]`");
    }
  }

  // Collects the whole number-like token before judging it, so 1e2 or -5 is quoted in full in the
  // error. The position moves only after acceptance, so the error points at the token's first
  // character.
  std::uint8_t read_byte() {
    if (at_end()) fail("EOF while parsing a value");
    char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = pos_;
      std::size_t end = pos_ + 1;
      while (end < text_.size() && std::string_view("0123456789.eE+-").find(text_[end]) != std::string_view::npos) {
        ++end;
      }
      std::string_view number = text_.substr(start, end - start);
      bool digits_only = number.find_first_not_of("0123456789") == std::string_view::npos;
      bool leading_zero = number.size() > 1 && number[0] == '0';
      // The order matters: stoi runs only on one to three plain digits, so it can neither throw
      // nor overflow. 255 passes, 256 fails on value, 007 on its leading zero, and a lone 0 is
      // accepted.
      if (!digits_only || leading_zero || number.size() > 3 || std::stoi(std::string(number)) > 255) {
        fail(fmt::format("invalid value: `{}`, expected an integer from 0 to 255", number));
      }
      int value = std::stoi(std::string(number));
      while (pos_ < end) advance();
      return static_cast<std::uint8_t>(value);
    }
    if (starts_value(c)) fail("invalid type: expected an integer from 0 to 255");
    fail("expected value");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// Writes decimal numbers without spaces, the form read_bytes accepts: bytes 0 and 255 give
// [0,255], and an empty vector gives [].
void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace

fs::path launcher_tls_dir(const fs::path& data_dir) { return data_dir / "config" / "tls"; }
fs::path command_line_tls_dir(const fs::path& data_dir) { return data_dir / "config"; }

SelfSignedIdentity generate_self_signed_identity() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) cert_gen_failed("key generation");

  X509Ptr cert(X509_new());
  if (!cert) cert_gen_failed("certificate allocation");
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");

  // A random positive 128-bit serial number.
  unsigned char serial[16];
  try {
    fill_random(serial, "serial number");
  } catch (const Error&) {
    cert_gen_failed("serial number");  // with the generator's own error text
  }
  // Clearing the top bit keeps the DER integer positive without a padding byte; setting the lowest
  // bit keeps the first byte from being zero. The serial therefore always fills 16 bytes: a first
  // byte of 0x80 becomes 0x01, and 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    cert_gen_failed("serial number");
  }

  // Years from 1950 to 2049 are stored as UTCTime and later ones as GeneralizedTime, so the two
  // limits end up in different encodings.
  check(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z"), "validity");
  check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z"), "validity");

  // Points into the certificate, which keeps ownership. The entry must be added before the name is
  // copied as issuer, since equal subject and issuer make the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Loomview host"), -1, -1, 0),
        "subject name");
  check(X509_set_issuer_name(cert.get(), name), "issuer name");
  check(X509_set_pubkey(cert.get(), key.get()), "public key");

  NamesPtr names(GENERAL_NAMES_new());
  // These two stay raw because ownership moves on: text goes into dns, then dns into names. Until
  // each handover succeeds, the failure branch must free them by hand; after the first, freeing
  // dns frees text too.
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || dns == nullptr || text == nullptr ||
      ASN1_STRING_set(text, TLS_SERVER_NAME.data(), static_cast<int>(TLS_SERVER_NAME.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(text);
    cert_gen_failed("subject alternative name");
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    cert_gen_failed("subject alternative name");
  }
  // Stores an encoded copy as a non-critical extension, so names still frees its own list.
  check(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT),
        "subject alternative name");

  // Must come after every field is set, because the signature covers them all. Success returns the
  // signature's length, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) cert_gen_failed("signing");

  SelfSignedIdentity identity;
  identity.cert_der = to_der([&](unsigned char** out) { return i2d_X509(cert.get(), out); }, "certificate encoding");
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) cert_gen_failed("key encoding");
  identity.key_der =
      to_der([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), out); }, "key encoding");
  return identity;
}

std::string identity_to_json(const SelfSignedIdentity& identity) {
  std::string out;
  // Each byte needs at most three digits and a comma, hence 4; the names, braces and brackets take
  // 28 characters, within the 32, so the string never has to grow while it is filled.
  out.reserve(32 + 4 * (identity.cert_der.size() + identity.key_der.size()));
  out += "{\"cert_der\":";
  append_bytes(out, identity.cert_der);
  out += ",\"key_der\":";
  append_bytes(out, identity.key_der);
  out += '}';
  return out;
}

SelfSignedIdentity identity_from_json(std::string_view text) { return IdentityReader(text).read(); }

SelfSignedIdentity load_or_create_host_identity(const fs::path& tls_dir) {
  try {
    create_private_directories(tls_dir);
  } catch (const Error& e) {
    // Replaces the error's kind but keeps its message, so a directory failure cannot reach the
    // caller as not_found.
    throw Error(FileErrorKind::other, e.message());
  }

  // Held until return on every path: the existence test, the parse or the generation, the move into
  // place and the check all happen under it, so concurrent callers never both generate.
  FileLock lock = FileLock::acquire(tls_dir / kIdentityLockFileName);

  const fs::path file = tls_dir / kIdentityFileName;
  SelfSignedIdentity identity;
  std::optional<std::string> text;
  try {
    text = read_file_limited(file, kMaxIdentityFileBytes, kIdentityTooLarge);
  } catch (const Error& e) {
    // Only a missing file leads to generation. Any other read error, like a parse error below,
    // reaches the caller, so an existing identity is not replaced by a new one.
    if (!e.is(FileErrorKind::not_found)) throw;
  }
  if (text) {
    identity = identity_from_json(*text);
  } else {
    identity = generate_self_signed_identity();
    // The JSON contains the private key as plain numbers, so the file's permissions are what
    // restricts access to it.
    write_file_no_replace(file, identity_to_json(identity), kPrivateFilePerms);
  }
  // The configuration itself is discarded; the call is a check for loaded and new identities
  // alike. If it throws, a file just written stays in place and the next call loads it.
  server_config_from_identity(identity);
  return identity;
}

}  // namespace loomview::transport
