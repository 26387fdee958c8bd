#include <cstdio>

int main() {
  std::fputs("loomview: no role is available in this build yet\n", stderr);
  return 1;
}
