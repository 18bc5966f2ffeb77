/*
 * Hashes a buffer: makes a Digest, feeds it once, sizes the output from Size() as Final demands,
 * and stops at the first error.
 */
#include "crypto/digest.h"

#include <vector>

namespace orvane::crypto {

Result<std::string> Sha256(std::string_view bytes) {
  auto digest = Digest::New("SHA256");
  if (!digest) return Fail(digest.error());
  if (auto r = digest->Update(std::as_bytes(std::span(bytes))); !r) return Fail(r.error());
  std::vector<std::uint8_t> out(digest->Size());
  if (auto r = digest->Final(out); !r) return Fail(r.error());
  return std::string(out.begin(), out.end());
}

}  // namespace orvane::crypto
