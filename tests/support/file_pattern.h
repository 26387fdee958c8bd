/*
 * Fills files from a seeded generator and hashes files in 64 KiB blocks, so large ones never sit
 * in memory whole.
 */
#pragma once

// Test files with reproducible contents, and their SHA-256 as lower-case hex, for tests that move
// files between processes and compare what arrived.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace loomview::testing {

// The bytes depend on the seed alone, so a shorter file is a prefix of a longer one with the same
// seed. For size 100000 the writes are 65536 and then 34464 bytes.
inline void write_pattern(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 16, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t done = 0; done < size;) {
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      // Takes the top byte, because the low bits of such a generator repeat with short periods.
      c = static_cast<char>(x >> 24);
    }
    const std::size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

inline std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(1 << 16, '\0');
  // The last, short read sets the fail state but still has bytes to hash, hence the gcount test.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 163 gives 10 and 3, written "a3".
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

}  // namespace loomview::testing
