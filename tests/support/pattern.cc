// Kept apart from the rest of the support library, which is POSIX-only: the
// Windows build's tests use it too.
#include "support/test_support.h"

namespace orvane::testing {

std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace orvane::testing
