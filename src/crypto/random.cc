/*
 * Turns bytes from RandomBytes into hexadecimal text, or passes on its error.
 */
#include "crypto/random.h"

#include <vector>

namespace orvane::crypto {

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (auto r = RandomBytes(raw); !r) return Fail(r.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes);
  for (std::uint8_t b : raw) {
    // The high four bits come first: 0x3a becomes "3a".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return hex;
}

}  // namespace orvane::crypto
