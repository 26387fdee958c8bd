/*
 * Checks which certificate file is chosen while SSL_CERT_FILE is unset, empty or set, and that
 * loading it either fills the store or throws.
 */
#include "platform/public_roots.h"

#include "common/error.h"
#include "tests/support/make_test_ca/make_test_ca.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <optional>

namespace loomview::platform {
namespace {

TEST(PublicRoots, SslCertFileWinsOverTheDefaultFile) {
  std::optional<testing::ScopedEnv> env;
  env.emplace("SSL_CERT_FILE", std::nullopt);
  EXPECT_EQ(public_roots_file(), X509_get_default_cert_file());
  env.reset();
  env.emplace("SSL_CERT_FILE", "");
  EXPECT_EQ(public_roots_file(), X509_get_default_cert_file());

  testing::TempDir dir;
  const auto ca = testing::make_test_ca(dir.path());
  env.reset();
  env.emplace("SSL_CERT_FILE", ca.ca.string());
  EXPECT_EQ(public_roots_file(), ca.ca.string());
  X509_STORE* store = X509_STORE_new();
  EXPECT_NO_THROW(load_public_roots(store));
  // One object means that only the test authority was added, not the default bundle as well.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  X509_STORE_free(store);

  env.reset();
  env.emplace("SSL_CERT_FILE", (dir.path() / "missing.pem").string());
  // A named file that doesn't exist is an error; loading doesn't fall back to the default file.
  store = X509_STORE_new();
  EXPECT_THROW(load_public_roots(store), Error);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace loomview::platform
