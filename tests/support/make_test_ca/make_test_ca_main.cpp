// make_test_ca DIR [--ip A]...: writes the test certificate authority and its certificates to DIR.
#include "tests/support/make_test_ca/make_test_ca.h"

#include "common/error.h"

#include <cstdio>
#include <string>
#include <vector>

// Reads all arguments before creating anything, so a bad one leaves DIR untouched. Exits with 2
// for wrong usage, 1 when making or writing the certificates throws, and 0 on success.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_test_ca DIR [--ip ADDRESS]...\n");
    return 2;
  }
  std::vector<std::string> ips;
  for (int i = 2; i < argc; ++i) {
    // An "--ip" in last place has no address after it and is reported as unexpected.
    if (std::string(argv[i]) == "--ip" && i + 1 < argc) {
      ips.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "make_test_ca: unexpected argument %s\n", argv[i]);
      return 2;
    }
  }
  try {
    loomview::testing::make_test_ca(argv[1], ips);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_ca: %s\n", e.what());
    return 1;
  }
  std::printf("test CA written to %s\n", argv[1]);
  return 0;
}
