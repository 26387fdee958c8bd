#pragma once

// A certificate authority for TLS tests on loopback. Writes into a folder:
//   ca.pem                     the trusted test root (point SSL_CERT_FILE at it)
//   server.pem, server.key     signed by it for 127.0.0.1, ::1, localhost and any extra addresses
//   wronghost.pem, .key        signed by it for other.test only
//   rogue-ca.pem, rogue.pem, rogue.key   a server certificate from an authority nobody trusts

#include <filesystem>
#include <string>
#include <vector>

namespace loomview::testing {

struct TestCa {
  std::filesystem::path ca;
  std::filesystem::path server_cert, server_key;
  std::filesystem::path wronghost_cert, wronghost_key;
  std::filesystem::path rogue_cert, rogue_key;
};

// Throws loomview::Error when a key or certificate cannot be made or written.
TestCa make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& extra_ips = {});

}  // namespace loomview::testing
