/*
 * Tests storing, loading and exporting pinned host certificates with real files in temporary
 * folders. Expected failures are compared as the text that error_chain_of returns, and the folder
 * is then inspected to see that a refused store left nothing behind. The export test also runs the
 * openssl command-line tool through a shell, so that tool must be installed where the tests run.
 */
#include "tests/support/error_of.h"
#include "transport/trusted_certs.h"

#include "common/error.h"
#include "transport/host_identity.h"
#include "transport/tls_config.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

namespace loomview::transport {
namespace {

using loomview::testing::error_chain_of;

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Gives certificate bytes the type that read_file results are compared with; the iterator pair
// carries the length, so zero bytes inside the DER survive.
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Returns what a shell command prints on standard output, or an empty string when the pipe cannot
// be opened. The status from pclose is dropped, so a caller that needs the exit code has the
// command echo it.
std::string run_command(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  // Each pass appends only the n bytes read, and a read of 0, at the end of the output or on an
  // error, ends the loop.
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count as well: "aa" is
  // found twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

TEST(TrustedCerts, StoreThenLoadRoundTripsAndNeverReplaces) {
  TempDir dir;
  SelfSignedIdentity id = generate_self_signed_identity();
  fs::path target = trusted_certificate_path(dir.path(), "123456789");
  EXPECT_EQ(target, dir.path() / "config" / "trusted" / "123456789.der");
  // The folder is not created.
  EXPECT_EQ(error_chain_of([&] { store_trusted_host_certificate(target, id.cert_der); }), "No such file or directory");
  fs::create_directories(target.parent_path());

  store_trusted_host_certificate(target, id.cert_der);
  EXPECT_EQ(load_trusted_host_certificate(target), id.cert_der);

  // A second, different certificate makes the check telling: had the target been replaced, the
  // bytes read back would no longer equal those of id.
  SelfSignedIdentity other = generate_self_signed_identity();
  EXPECT_EQ(error_chain_of([&] { store_trusted_host_certificate(target, other.cert_der); }),
            "failed to persist temporary file: File exists");
  EXPECT_EQ(read_file(target), as_text(id.cert_der));
  // A single entry in the folder means the refused store left no temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(TrustedCerts, BareFileNameGoesToTheCurrentFolder) {
  TempDir dir;
  SelfSignedIdentity id = generate_self_signed_identity();
  // The current folder belongs to the whole process, so it is put back before TempDir goes out of
  // scope.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  store_trusted_host_certificate("host.der", id.cert_der);
  fs::current_path(old);
  EXPECT_EQ(read_file(dir / "host.der"), as_text(id.cert_der));
}

TEST(TrustedCerts, SizeLimitAndCertificateCheck) {
  TempDir dir;
  SelfSignedIdentity id = generate_self_signed_identity();
  // At the limit the bytes are read and then checked; one byte more is refused unread.
  write_file(dir / "limit.der", std::string(kMaxHostCertificateBytes, '\x30'));
  write_file(dir / "over.der", std::string(kMaxHostCertificateBytes + 1, '\x30'));
  // 65,536 bytes of 0x30 pass the size check but are no certificate, so some error must come, and
  // it must not be the one about size.
  std::string at_limit = error_chain_of([&] { load_trusted_host_certificate(dir / "limit.der"); });
  EXPECT_NE(at_limit, "Host certificate exceeds size limit");
  EXPECT_NE(at_limit, "");
  EXPECT_EQ(error_chain_of([&] { load_trusted_host_certificate(dir / "over.der"); }), "Host certificate exceeds size limit");
  EXPECT_EQ(error_chain_of([&] { load_trusted_host_certificate(dir / "absent.der"); }), "No such file or directory");

  std::vector<std::uint8_t> huge(kMaxHostCertificateBytes + 1, 0x30);
  EXPECT_EQ(error_chain_of([&] { store_trusted_host_certificate(dir / "a.der", huge); }),
            "Host certificate exceeds size limit");
  // A valid certificate with one extra byte must fail too: the file format is one certificate and
  // nothing after it.
  std::vector<std::uint8_t> trailing = id.cert_der;
  trailing.push_back(0);
  EXPECT_EQ(error_chain_of([&] { store_trusted_host_certificate(dir / "b.der", trailing); }),
            "trailing data after certificate");
  EXPECT_NE(error_chain_of([&] { store_trusted_host_certificate(dir / "c.der", std::vector<std::uint8_t>{1, 2, 3}); }),
            "");
  EXPECT_FALSE(fs::exists(dir / "a.der") || fs::exists(dir / "b.der") || fs::exists(dir / "c.der"));
  // The two entries are limit.der and over.der, so the refused stores left no temporary files
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(TrustedCerts, ExportWritesThePublicCertificateOnly) {
  TempDir dir;
  fs::path tls = command_line_tls_dir(dir.path());
  fs::path out = dir / "host.der";
  export_host_certificate(tls, out);
  // The export has already created the identity in this folder, so this call loads the same one
  // and its certificate can be compared with the exported file.
  SelfSignedIdentity id = load_or_create_host_identity(tls);
  std::string written = read_file(out);
  EXPECT_EQ(written, as_text(id.cert_der));
  EXPECT_EQ(written.find(as_text(id.key_der)), std::string::npos);

  std::string text = run_command("openssl x509 -inform DER -noout -text -in '" + out.string() + "' 2>&1");
  EXPECT_NE(text.find("X509v3 Subject Alternative Name"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "DNS:"), 1u) << text;
  EXPECT_NE(text.find("DNS:" + std::string(TLS_SERVER_NAME) + "\n"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "IP Address:"), 0u);
  // The remaining checks pin the certificate's profile: a P-256 key, an ECDSA signature with
  // SHA-256, fixed validity dates, and neither basic constraints nor key usage.
  EXPECT_NE(text.find("id-ecPublicKey"), std::string::npos);
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << text;
  EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
  EXPECT_EQ(text.find("Key Usage"), std::string::npos);
  // The exported file holds no key the tool can read.
  EXPECT_EQ(run_command("openssl pkey -inform DER -noout -in '" + out.string() + "' >/dev/null 2>&1; echo $?"),
            "1\n");

  // A second export to the same file is refused and changes nothing.
  EXPECT_EQ(error_chain_of([&] { export_host_certificate(tls, out); }), "failed to persist temporary file: File exists");
  EXPECT_EQ(read_file(out), written);
}

}  // namespace
}  // namespace loomview::transport
